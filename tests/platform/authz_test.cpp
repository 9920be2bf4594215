// The authorization stand-in: what counts as an authorization and what
// does not. Each row plants or spoils one thing an attacker could reach.
#include "platform/authz/authz.h"
#include "platform/commoncrypto/digest.h"
#include "support/mac_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hvc::test::MacRoot;

// Builds the path of a form's record: the authority directory joined with the SHA-256 hex of all
// AUTHZ_EXTERNAL_FORM_SIZE form bytes. Tests use it to inspect or tamper with the file behind a
// form.
std::string record_of(const unsigned char *form)
{
    return std::string(authz_authority_dir()) + "/" +
           cc::sha256_hex(std::string_view(reinterpret_cast<const char *>(form), AUTHZ_EXTERNAL_FORM_SIZE));
}

class Authz : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: only root issues authorizations";
    }
    // The test's MacRoot; its path, write and root members supply the link target and the
    // directory opened up in the fork test below.
    MacRoot root_;
};

TEST_F(Authz, RecordsAreRootsAloneAndNamedByNothingAFormShows)
{
    unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE];
    ASSERT_EQ(authz_create_external_form(form), AUTHZ_SUCCESS);
    EXPECT_EQ(authz_copy_right(form, sizeof(form), AUTHZ_RIGHT_ADMIN), AUTHZ_SUCCESS);
    // Starts at 1, not 0, so the check below proves authz_form_user actually wrote root's uid.
    uid_t user = 1;
    EXPECT_EQ(authz_form_user(form, sizeof(form), &user), AUTHZ_SUCCESS);
    EXPECT_EQ(user, 0u);
    struct stat st {};
    ASSERT_EQ(lstat(authz_authority_dir(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so the directory must be
    // exactly 0700 and the record exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(record_of(form).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Two forms are never alike.
    unsigned char other[AUTHZ_EXTERNAL_FORM_SIZE];
    ASSERT_EQ(authz_create_external_form(other), AUTHZ_SUCCESS);
    EXPECT_NE(std::string_view(reinterpret_cast<char *>(form), sizeof(form)),
              std::string_view(reinterpret_cast<char *>(other), sizeof(other)));
    // After the free, the same bytes must come back AUTHZ_INVALID_REF, so freeing has to end the
    // record and not just return success.
    EXPECT_EQ(authz_free_external_form(form), AUTHZ_SUCCESS);
    EXPECT_EQ(authz_copy_right(form, sizeof(form), AUTHZ_RIGHT_ADMIN), AUTHZ_INVALID_REF);
}

TEST_F(Authz, OnlyALiveRootMadeRecordOfAnAdministratorCounts)
{
    // The file that the link rows point their record at; it is rewritten at the start of every
    // row.
    const std::string victim = root_.path("/var/run/hvcc.s");
    struct row {
        const char *name;
        uid_t user;
        unsigned lifetime;
        std::function<void(const unsigned char *)> spoil;
        int expected;
    };
    // Each row issues a form for user with lifetime, runs the optional spoil on it, then expects
    // this result from authz_copy_right. Lifetime 0 gives an authorization that has already ended.
    const std::vector<row> rows = {
        {"root's live authorization", 0, 60, {}, AUTHZ_SUCCESS},
        {"a user who is no administrator", 65534, 60, {}, AUTHZ_DENIED},
        {"an ended authorization", 0, 0, {}, AUTHZ_INVALID_REF},
        {"a record that is a link to a root file", 0, 60,
         [&](const unsigned char *form) {
             // The issued record is removed first because creating a link fails when the path
             // already exists.
             fs::remove(record_of(form));
             fs::create_symlink(victim, record_of(form));
         },
         AUTHZ_INVALID_REF},
        {"a hard link to a root file", 0, 60,
         [&](const unsigned char *form) {
             fs::remove(record_of(form));
             fs::create_hard_link(victim, record_of(form));
         },
         AUTHZ_INVALID_REF},
        {"a record of another owner", 0, 60,
         [&](const unsigned char *form) { ASSERT_EQ(chown(record_of(form).c_str(), 65534, 65534), 0); },
         AUTHZ_INVALID_REF},
        {"a folder others may list", 0, 60, [&](const unsigned char *) { chmod(authz_authority_dir(), 0755); },
         AUTHZ_INVALID_REF},
        {"a folder others may write", 0, 60, [&](const unsigned char *) { chmod(authz_authority_dir(), 01777); },
         AUTHZ_INVALID_REF},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Rewriting the file to 64 zero bytes for each row means a row that wrote through a link
        // cannot change what the next row sees.
        root_.write("/var/run/hvcc.s", std::string(64, '\0'));
        unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE];
        ASSERT_EQ(authz_issue_external_form(r.user, r.lifetime, form), AUTHZ_SUCCESS);
        if (r.spoil)
            r.spoil(form);
        EXPECT_EQ(authz_copy_right(form, sizeof(form), AUTHZ_RIGHT_ADMIN), r.expected);
        // Restores the directory mode changed by the folder rows and removes the record, so each
        // row starts from a fresh authority directory.
        chmod(authz_authority_dir(), 0700);
        fs::remove(record_of(form));
    }
    unsigned char made_up[AUTHZ_EXTERNAL_FORM_SIZE] = {1, 2, 3};
    // A form that was never issued is refused, and so is a length of 8, which is shorter than a
    // full form.
    EXPECT_EQ(authz_copy_right(made_up, sizeof(made_up), AUTHZ_RIGHT_ADMIN), AUTHZ_INVALID_REF);
    EXPECT_EQ(authz_copy_right(made_up, 8, AUTHZ_RIGHT_ADMIN), AUTHZ_INVALID_REF);
}

TEST_F(Authz, AUserCannotIssueOrPlantAnAuthorization)
{
    unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE];
    ASSERT_EQ(authz_create_external_form(form), AUTHZ_SUCCESS); // the folder exists
    // Opens the test root so that the unprivileged child can reach the authority directory; its
    // refusals then come from the authorization rules.
    fs::permissions(root_.root(), fs::perms(0755));
    const pid_t child = fork();
    if (child == 0) {
        // setgid comes before setuid because a process that has already dropped to 65534 could no
        // longer change its group. Exit codes 90 to 93 name the step that went wrong.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        unsigned char mine[AUTHZ_EXTERNAL_FORM_SIZE];
        if (authz_create_external_form(mine) != AUTHZ_DENIED)
            _exit(91);
        // Nor can it put a file where records live.
        const std::string planted = std::string(authz_authority_dir()) + "/planted";
        if (open(planted.c_str(), O_WRONLY | O_CREAT, 0600) >= 0)
            _exit(92);
        if (authz_free_external_form(form) == AUTHZ_SUCCESS)
            _exit(93);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // Checked first so that a crashed child fails the test instead of having a signal read as an
    // exit status.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "90 setuid, 91 issued, 92 planted, 93 freed root's";
    // Back in the root parent, the form still grants the admin right, which shows the child's
    // failed free left it intact.
    EXPECT_EQ(authz_copy_right(form, sizeof(form), AUTHZ_RIGHT_ADMIN), AUTHZ_SUCCESS);
}

} // namespace
