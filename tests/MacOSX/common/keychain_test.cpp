// Keychain utilities over a keychain file made by the test: identity
// references, certificate and identity records, PKCS#12 export (also through
// the openssl program), signing, and trust decisions.
#include "common/keychain_utils.h"
#include "support/gateway_cert.h"
#include "support/mac_root.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace {

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

pkey_ptr make_key() { return pkey_ptr(EVP_RSA_gen(2048)); }

// A certificate for `cn`, signed by the issuer (itself when none).
x509_ptr make_cert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, const char *dns = nullptr)
{
    static long serial = 1;
    x509_ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char *value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (!issuer) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_ext_key_usage, "serverAuth,clientAuth");
        if (dns)
            add(NID_subject_alt_name, (std::string("DNS:") + dns).c_str());
    }
    X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return x;
}

std::string pem_of(X509 *x)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char *data;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, n);
    BIO_free(b);
    return out;
}

std::string pem_of(EVP_PKEY *k)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, n);
    BIO_free(b);
    return out;
}

std::vector<unsigned char> der_of(X509 *x)
{
    int n = i2d_X509(x, nullptr);
    std::vector<unsigned char> out(n);
    unsigned char *p = out.data();
    i2d_X509(x, &p);
    return out;
}

struct keys_and_certs {
    pkey_ptr ca_key = make_key(), other_ca_key = make_key(), alice_key = make_key(), alice2_key = make_key(),
             bob_key = make_key();
    x509_ptr ca = make_cert("Test CA", ca_key.get(), nullptr, nullptr);
    x509_ptr other_ca = make_cert("Other CA", other_ca_key.get(), nullptr, nullptr);
    x509_ptr alice = make_cert("Alice", alice_key.get(), ca.get(), ca_key.get(), "vpn.example");
    x509_ptr alice2 = make_cert("Alice", alice2_key.get(), other_ca.get(), other_ca_key.get());
    x509_ptr bob = make_cert("Bob", bob_key.get(), ca.get(), ca_key.get());
};

// Key generation is slow: once for the whole program.
const keys_and_certs &pki()
{
    static const keys_and_certs k;
    return k;
}

class Keychain : public ::testing::Test {
protected:
    hvc::test::MacRoot root;
    std::string user = getpwuid(geteuid())->pw_name;
    std::string folder = "/Users/" + user + "/Library/Keychains";
    std::string login_path = root.path(folder + "/Login.keychain");

    void SetUp() override
    {
        const auto &p = pki();
        // Alice of Test CA, Alice of Other CA, and Bob's certificate without its key.
        root.write(folder + "/Login.keychain", pem_of(p.alice.get()) + pem_of(p.alice_key.get()) +
                                                   pem_of(p.alice2.get()) + pem_of(p.alice2_key.get()) +
                                                   pem_of(p.bob.get()) + pem_of(p.ca.get()));
        root.write(folder + "/search-list", login_path + "\n");
    }

    std::string issuer_of(const my_identity_ref_t *ref)
    {
        char buf[128];
        EXPECT_EQ(keychain_get_issuer(ref->certificate, buf, sizeof buf), 0);
        return buf;
    }
};

struct ref_free {
    void operator()(my_identity_ref_t *r) const { releaseMyIdentityRef(r); }
};
using ref_ptr = std::unique_ptr<my_identity_ref_t, ref_free>;

struct obj_free {
    void operator()(void *o) const { sec_release(static_cast<sec_object *>(o)); }
};
template <class T>
using obj_ptr = std::unique_ptr<T, obj_free>;

TEST_F(Keychain, IdentityReferences)
{
    struct row {
        std::string reference;
        const char *issuer;  // nullptr: names nothing
    } rows[] = {
        {"KEYCHAIN:IDV:1*%*Alice/Other CA*%*" + login_path, "Other CA"},
        {"KEYCHAIN:IDV:1*%*Alice/Test CA*%*" + login_path, "Test CA"},
        {"IDV:7*%*Alice/Other CA*%*" + login_path, "Other CA"},  // the version is not examined
        {"Alice", "Test CA"},                                    // first Alice of Login.keychain
        {"KEYCHAIN:Alice/Other CA", "Other CA"},
        {"KEYCHAIN:IDV:Alice/Test CA", nullptr},
        {"KEYCHAIN:IDV:1*%*Alice/Test CA*%*" + root.path("/nowhere.keychain"), nullptr},
        {"KEYCHAIN:IDV:1*%*Bob/Test CA*%*" + login_path, nullptr},  // a certificate, no identity
        {"KEYCHAIN:IDV:1*%*alice*%*" + login_path, nullptr},        // case matters
        {"", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reference);
        ref_ptr ref(getMyIdentityRef(r.reference.c_str()));
        if (!r.issuer) {
            EXPECT_EQ(ref, nullptr);
            continue;
        }
        ASSERT_NE(ref, nullptr);
        EXPECT_NE(ref->identity, nullptr);
        EXPECT_NE(ref->keychain, nullptr);
        EXPECT_EQ(issuer_of(ref.get()), r.issuer);
    }
    EXPECT_EQ(getMyIdentityRef(nullptr), nullptr);
}

TEST_F(Keychain, IdentityRecordsCarryReferencesThatResolve)
{
    obj_ptr<sec_keychain> kc(keychain_open(login_path.c_str()));
    ASSERT_TRUE(kc);
    parray_t *records = nullptr;
    ASSERT_EQ(keychain_find_identity(reinterpret_cast<sec_object *>(kc.get()), &records), 0);
    ASSERT_EQ(parray_count(records), 2);
    std::vector<std::string> names;
    for (int i = 0; i < parray_count(records); ++i) {
        auto *r = static_cast<keychain_identity_record_t *>(parray_at(records, i));
        names.push_back(r->name);
        EXPECT_EQ(std::string(r->keychain), login_path);
        EXPECT_EQ(std::string(r->reference),
                  std::string("KEYCHAIN:IDV:1*%*") + r->name + "*%*" + login_path);
        ref_ptr ref(getMyIdentityRef(r->reference));
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ("Alice/" + issuer_of(ref.get()), r->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alice/Test CA", "Alice/Other CA"}));
    parray_destroy_free(records);
    EXPECT_EQ(keychain_find_identity(nullptr, nullptr), -1);

    EXPECT_EQ(keychain_identity_exist(reinterpret_cast<sec_object *>(kc.get()), "Alice"), 1);
    EXPECT_EQ(keychain_identity_exist(reinterpret_cast<sec_object *>(kc.get()), "Alice/Other CA"), 1);
    EXPECT_EQ(keychain_identity_exist(reinterpret_cast<sec_object *>(kc.get()), "Bob"), 0);
}

TEST_F(Keychain, CertificateRecordsAndKeychainNames)
{
    parray_t *records = nullptr;
    ASSERT_EQ(keychain_find_certificate(nullptr, &records), 0);  // the search list
    ASSERT_EQ(parray_count(records), 4);
    std::vector<std::string> names, refs;
    for (int i = 0; i < parray_count(records); ++i) {
        auto *r = static_cast<keychain_cert_record_t *>(parray_at(records, i));
        names.push_back(r->name);
        refs.push_back(r->reference);
        EXPECT_GT(std::strlen(r->reference), 0u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Alice", "Bob", "Test CA"}));
    EXPECT_NE(refs[0], refs[1]);
    parray_destroy_free(records);

    parray_t *kcs = keychain_get_all_keychain_names();
    ASSERT_NE(kcs, nullptr);
    ASSERT_EQ(parray_count(kcs), 1);
    EXPECT_EQ(std::string(static_cast<char *>(parray_at(kcs, 0))), login_path);
    parray_destroy_free(kcs);

    // A name is looked for in the search list, a path is opened as it is.
    obj_ptr<sec_keychain> by_name(keychain_open("Login"));
    EXPECT_TRUE(by_name);
    ::testing::internal::CaptureStderr();
    obj_ptr<sec_keychain> missing(keychain_open(root.path("/none.keychain").c_str()));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing);
    EXPECT_EQ(err.rfind("error: SecKeychainOpen ", 0), 0u) << err;

    std::filesystem::remove(root.path(folder + "/search-list"));
    EXPECT_EQ(keychain_get_all_keychain_names(), nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keychain_open("Login.keychain"), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: SecKeychainCopyDomainSearchList Login.keychain: "),
              std::string::npos);
}

TEST_F(Keychain, IssuerNameFitsWithItsTerminator)
{
    ref_ptr ref(getMyIdentityRef("Alice/Test CA"));
    ASSERT_NE(ref, nullptr);
    char buf[16];
    EXPECT_EQ(keychain_get_issuer(ref->certificate, buf, 8), 0);  // "Test CA" is 7 bytes
    EXPECT_STREQ(buf, "Test CA");
    EXPECT_EQ(keychain_get_issuer(ref->certificate, buf, 7), -2);
    EXPECT_EQ(keychain_get_issuer(nullptr, buf, 8), -1);
    EXPECT_EQ(keychain_get_issuer(ref->certificate, buf, 0), -1);
}

TEST_F(Keychain, ExportIdentityAsPkcs12)
{
    obj_ptr<sec_keychain> kc(keychain_open(login_path.c_str()));
    auto *scope = reinterpret_cast<sec_object *>(kc.get());
    std::string out = root.path("/export.p12");
    EXPECT_EQ(keychain_export_identity(scope, "Carol", "pw", out.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(out));

    ASSERT_EQ(keychain_export_identity(scope, "Alice/Other CA", "pw", out.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FILE *f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    PKCS12 *p12 = d2i_PKCS12_fp(f, nullptr);
    fclose(f);
    ASSERT_NE(p12, nullptr);
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12, "pw", &key, &cert, nullptr), 1);
    EXPECT_EQ(X509_cmp(cert, pki().alice2.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(key, pki().alice2_key.get()), 1);
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);

    EXPECT_EQ(keychain_export_identity(scope, nullptr, "pw", out.c_str()), -1);
    EXPECT_EQ(keychain_export_identity(scope, "Alice", "pw", nullptr), -1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(keychain_export_identity(scope, "Alice", nullptr, out.c_str()), SEC_ERR_PASSPHRASE_REQUIRED);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("SecKeychainItemExport error "), std::string::npos);
}

// The test's own reading of a file with the openssl command: its output,
// empty when the command fails.
std::string openssl_output(const std::string &args)
{
    std::string out;
    if (FILE *p = popen(("/usr/bin/openssl " + args + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (pclose(p) != 0)
            out.clear();
    }
    return out;
}

std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

// A new file in /tmp that holds a certificate, a key or a PKCS#12 is what
// an export must never leave; other programs' files are let be.
std::vector<std::string> secrets_among(const std::set<std::string> &names)
{
    std::vector<std::string> found;
    for (const auto &n : names) {
        std::error_code ec;
        const std::string path = "/tmp/" + n;
        if (!std::filesystem::is_regular_file(path, ec))
            continue;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool pkcs12 = n.ends_with(".pfx") || n.ends_with(".p12");
        if (pkcs12 || text.find("PRIVATE KEY") != std::string::npos || text.find("CERTIFICATE") != std::string::npos)
            found.push_back(path);
    }
    return found;
}

TEST_F(Keychain, ExportAsCertificateAndEncryptedKey)
{
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/openssl to read the result with";
    std::filesystem::create_directories(root.path("/tmp"));
    std::filesystem::create_directories(root.path("/export"));
    const auto tmp_before = listing("/tmp");
    obj_ptr<sec_keychain> kc(keychain_open(login_path.c_str()));
    auto *scope = reinterpret_cast<sec_object *>(kc.get());
    const std::string base = root.path("/export/alice");
    ASSERT_EQ(keychain_export_identity_openssl(scope, "Alice/Test CA", base.c_str(), "key-pass"), 0);

    for (const char *ext : {".cer", ".key"}) {
        struct stat st;
        ASSERT_EQ(stat((base + ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
    }
    const std::string subject = openssl_output("x509 -in " + base + ".cer -noout -subject -issuer");
    EXPECT_NE(subject.find("CN = Alice"), std::string::npos) << subject;
    EXPECT_NE(subject.find("issuer=CN = Test CA"), std::string::npos) << subject;
    EXPECT_EQ(root.read("/export/alice.cer").value_or("").find("PRIVATE KEY"), std::string::npos);
    // The key is encrypted: it opens with the pass phrase only, and it is
    // the certificate's key.
    EXPECT_NE(root.read("/export/alice.key").value_or("").find("-----BEGIN ENCRYPTED PRIVATE KEY-----"),
              std::string::npos);
    const std::string key_public = openssl_output("pkey -in " + base + ".key -passin pass:key-pass -pubout");
    EXPECT_FALSE(key_public.empty());
    EXPECT_EQ(key_public, openssl_output("x509 -in " + base + ".cer -noout -pubkey"));
    EXPECT_EQ(openssl_output("pkey -in " + base + ".key -passin pass:wrong -pubout"), "");

    // Nothing but the two named files was made, here or in /tmp.
    EXPECT_EQ(listing(root.path("/export")), (std::set<std::string>{"alice.cer", "alice.key"}));
    EXPECT_TRUE(listing(root.path("/tmp")).empty());
    std::set<std::string> added;
    for (const auto &n : listing("/tmp"))
        if (!tmp_before.count(n))
            added.insert(n);
    EXPECT_EQ(secrets_among(added), std::vector<std::string>{});
}

TEST_F(Keychain, ExportRefusals)
{
    obj_ptr<sec_keychain> kc(keychain_open(login_path.c_str()));
    auto *scope = reinterpret_cast<sec_object *>(kc.get());
    std::filesystem::create_directories(root.path("/export"));
    const std::string base = root.path("/export/alice");
    // A file of someone else's that a link at the key's name points to.
    root.write("/victim", "untouched");
    const struct {
        const char *name;
        const char *identity;
        const char *passphrase;
        bool plant_link;
        int result;
    } cases[] = {
        {"no pass phrase", "Alice/Test CA", nullptr, false, -1},
        {"empty pass phrase", "Alice/Test CA", "", false, -1},
        {"no such identity", "Carol", "key-pass", false, 0},
        {"a link at the key's name", "Alice/Test CA", "key-pass", true, -3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove_all(root.path("/export"));
        std::filesystem::create_directories(root.path("/export"));
        if (k.plant_link)
            std::filesystem::create_symlink(root.path("/victim"), base + ".key");
        EXPECT_EQ(keychain_export_identity_openssl(scope, k.identity, base.c_str(), k.passphrase), k.result);
        EXPECT_FALSE(std::filesystem::exists(base + ".cer"));
        EXPECT_EQ(std::filesystem::is_symlink(base + ".key"), k.plant_link);
        EXPECT_EQ(root.read("/victim").value_or(""), "untouched");
    }
    EXPECT_EQ(keychain_export_identity_openssl(scope, nullptr, base.c_str(), "p"), -1);
    EXPECT_EQ(keychain_export_identity_openssl(scope, "Alice", nullptr, "p"), -1);
}

// What is at a path, to see that nothing about it changed.
struct path_state {
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    ino_t ino = 0;
    std::string content;
    bool operator==(const path_state &) const = default;
};

path_state state_of(const std::string &path)
{
    path_state st;
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0)
        return st;
    st = {true, sb.st_mode, sb.st_uid, sb.st_ino, {}};
    if (S_ISREG(sb.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        st.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return st;
}

// Another user's files in a shared folder (sticky and writable by all) at
// the names an export is asked to write: the export makes its files new, so
// it refuses, writes into none of them, takes none over, and leaves no file
// of its own.
TEST_F(Keychain, ExportMakesItsFilesNew)
{
    obj_ptr<sec_keychain> kc(keychain_open(login_path.c_str()));
    auto *scope = reinterpret_cast<sec_object *>(kc.get());
    const std::string shared = root.path("/shared");
    const std::string victim = root.path("/victim");
    // Owned by another user where this test may give files away.
    const uid_t other = 65534;
    auto plant_as_other = [&](const std::string &path) {
        if (geteuid() == 0) {
            ASSERT_EQ(lchown(path.c_str(), other, other), 0) << path;
        }
    };
    enum class plant { file, symlink, hardlink, fifo, folder };
    const struct {
        const char *name;
        plant kind;
    } plants[] = {
        {"another user's file", plant::file},
        {"a link to a victim", plant::symlink},
        {"a hard link to a victim", plant::hardlink},
        {"a FIFO", plant::fifo},
        {"a folder", plant::folder},
    };
    const struct {
        const char *name;
        std::vector<std::string> planted;  // names in the shared folder
        std::function<int(const std::string &)> run;
        std::vector<std::string> made;     // what a successful run would have made
    } exports[] = {
        {"PKCS#12", {"out.p12"},
         [&](const std::string &dir) { return keychain_export_identity(scope, "Alice/Test CA", "pw", (dir + "/out.p12").c_str()); },
         {"out.p12"}},
        {"certificate and key, at the certificate", {"alice.cer"},
         [&](const std::string &dir) {
             return keychain_export_identity_openssl(scope, "Alice/Test CA", (dir + "/alice").c_str(), "key-pass");
         },
         {"alice.cer", "alice.key"}},
        {"certificate and key, at the key", {"alice.key"},
         [&](const std::string &dir) {
             return keychain_export_identity_openssl(scope, "Alice/Test CA", (dir + "/alice").c_str(), "key-pass");
         },
         {"alice.cer", "alice.key"}},
    };
    for (const auto &e : exports) {
        for (const auto &pl : plants) {
            SCOPED_TRACE(std::string(e.name) + ": " + pl.name);
            std::filesystem::remove_all(shared);
            std::filesystem::create_directories(shared);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            root.write("/victim", "the victim's own");
            ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
            for (const auto &n : e.planted) {
                const std::string at = shared + "/" + n;
                switch (pl.kind) {
                case plant::file:
                    root.write("/shared/" + n, "theirs");
                    ASSERT_EQ(chmod(at.c_str(), 0644), 0);
                    break;
                case plant::symlink: ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); break;
                case plant::hardlink: ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); break;
                case plant::fifo: ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); break;
                case plant::folder: ASSERT_EQ(mkdir(at.c_str(), 0755), 0); break;
                }
                if (pl.kind != plant::hardlink)
                    plant_as_other(at);
            }
            std::map<std::string, path_state> before;
            for (const auto &n : e.made)
                before[n] = state_of(shared + "/" + n);
            const path_state victim_before = state_of(victim);

            EXPECT_EQ(e.run(shared), -3);
            for (const auto &n : e.made)
                EXPECT_EQ(state_of(shared + "/" + n), before[n]) << n;
            EXPECT_EQ(state_of(victim), victim_before);
        }
    }
    // With nothing in the way the same exports make their files, the
    // caller's own.
    std::filesystem::remove_all(shared);
    std::filesystem::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    for (const auto &e : exports) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.run(shared), 0);
        for (const auto &n : e.made) {
            const path_state st = state_of(shared + "/" + n);
            EXPECT_TRUE(S_ISREG(st.mode)) << n;
            EXPECT_EQ(st.mode & 07777, 0600u) << n;
            EXPECT_EQ(st.uid, geteuid()) << n;
        }
        // A second export to the same names finds them taken.
        EXPECT_EQ(e.run(shared), -3);
        for (const auto &n : e.made)
            std::filesystem::remove(shared + "/" + n);
    }
}

TEST_F(Keychain, AnswerAProgramsPrompt)
{
    std::string out = root.path("/answer");
    std::string script = "printf 'Enter Import Password:'; read answer; printf '%s' \"$answer\" > '" + out + "'";
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(ps_run_passinput_cmd("/bin/sh", const_cast<char *const *>(argv), "Enter Import Password:", "907381"), 0);
    EXPECT_EQ(root.read("/answer").value_or(""), "907381");
    const char *none[] = {"/no/such/program", nullptr};
    EXPECT_EQ(ps_run_passinput_cmd("/no/such/program", const_cast<char *const *>(none), "x", "y"), -5);
    const char *failing[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(ps_run_passinput_cmd("/bin/sh", const_cast<char *const *>(failing), "x", "y"), -5);
}

TEST_F(Keychain, SignWithTheIdentitysKey)
{
    ref_ptr ref(getMyIdentityRef("Alice/Test CA"));
    ASSERT_NE(ref, nullptr);
    const unsigned char digest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    unsigned char *sig = nullptr;
    size_t sig_len = 0;
    ASSERT_EQ(keychain_sign(ref->identity, digest, sizeof digest, &sig, &sig_len), 0);
    EXPECT_EQ(sig_len, 256u);
    // The data itself is what the signature carries (no hashing).
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pki().alice_key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_verify(ctx, sig, sig_len, digest, sizeof digest), 1);
    unsigned char other[20] = {};
    EXPECT_NE(EVP_PKEY_verify(ctx, sig, sig_len, other, sizeof other), 1);
    EVP_PKEY_CTX_free(ctx);
    std::free(sig);
    EXPECT_EQ(keychain_sign(nullptr, digest, sizeof digest, &sig, &sig_len), -1);
    std::vector<unsigned char> too_long(300, 1);
    EXPECT_EQ(keychain_sign(ref->identity, too_long.data(), too_long.size(), &sig, &sig_len), -1);
}

class Trust : public Keychain {
protected:
    void trust_roots(X509 *x) { root.write("/System/Library/Keychains/SystemRootCertificates.keychain", pem_of(x)); }
    void trust_by_settings(X509 *x) { root.write("/Library/Keychains/TrustSettings.pem", pem_of(x)); }

    // Result and standard error of a check of Alice's certificate.
    std::pair<int, std::string> check_cert(const sec_oid *policy)
    {
        auto der = der_of(pki().alice.get());
        ::testing::internal::CaptureStderr();
        int rc = keychain_check_x509cert(der.data(), static_cast<int>(der.size()), policy, nullptr);
        return {rc, ::testing::internal::GetCapturedStderr()};
    }
    std::pair<int, std::string> check_peer(const char *host)
    {
        auto der = der_of(pki().alice.get());
        obj_ptr<sec_certificate> cert(keychain_create_cert_from_buf(der.data(), static_cast<int>(der.size()),
                                                                    SEC_CERT_ENCODING_DER));
        sec_policy *basic = nullptr;
        EXPECT_EQ(FindPolicy(&CSSMOID_APPLE_X509_BASIC, &basic), 0);
        sec_trust *trust = nullptr;
        EXPECT_EQ(hvc::sec::trust_create({cert.get()}, basic, &trust), 0);
        sec_release(reinterpret_cast<sec_object *>(basic));
        ::testing::internal::CaptureStderr();
        sec_trust *out = nullptr;
        int rc = keychain_check_trust(trust, &CSSMOID_APPLE_TP_SSL, &out, host);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, trust);
        sec_release(reinterpret_cast<sec_object *>(out));
        sec_release(reinterpret_cast<sec_object *>(trust));
        return {rc, err};
    }
};

TEST_F(Trust, ChainToAnAnchorIsTrustedSilently)
{
    trust_roots(pki().ca.get());
    auto [rc, err] = check_cert(&CSSMOID_APPLE_TP_SSL);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
    auto peer = check_peer("vpn.example");
    EXPECT_EQ(peer.first, 0);
    EXPECT_EQ(peer.second, "");
}

TEST_F(Trust, FailuresAreDiagnosed)
{
    trust_roots(pki().other_ca.get());
    auto [rc, err] = check_cert(&CSSMOID_APPLE_TP_SSL);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("Error evaluating certificate.5\n"), std::string::npos) << err;
    EXPECT_NE(err.find("eval result = kSecTrustResultRecoverableTrustFailure.\n"), std::string::npos);
    EXPECT_NE(err.find("Cert count = 1.\n"), std::string::npos);
    EXPECT_NE(err.find("Cert status NumStatusCodes = 0x"), std::string::npos);

    // Right chain, wrong host.
    trust_roots(pki().ca.get());
    auto peer = check_peer("other.example");
    EXPECT_EQ(peer.first, -1);
    EXPECT_NE(peer.second.find("Error evaluating certificate.5"), std::string::npos);
    EXPECT_EQ(check_peer(nullptr).first, 0);

    sec_oid unknown{3, reinterpret_cast<const uint8_t *>("\x2a\x03\x04")};
    EXPECT_EQ(check_cert(&unknown).first, -1);
    EXPECT_EQ(keychain_check_x509cert(reinterpret_cast<const unsigned char *>("junk"), 4, &CSSMOID_APPLE_TP_SSL,
                                      nullptr),
              -1);
}

TEST_F(Trust, TrustSettingsOfTheCertificate)
{
    // No anchor, but the administrator trusts Alice's certificate itself.
    trust_by_settings(pki().alice.get());
    auto [rc, err] = check_cert(&CSSMOID_APPLE_TP_SSL);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");  // proceed
    EXPECT_EQ(check_peer("vpn.example").first, 0);
    // Wrong host: the first certificate carries the trust bit, but the bit
    // vouches for its issuer only.
    auto peer = check_peer("other.example");
    EXPECT_EQ(peer.first, -1);
    EXPECT_NE(peer.second.find("Cert status bits = 0x2"), std::string::npos) << peer.second;
    EXPECT_NE(peer.second.find("trusted by the trust settings but not for this name"), std::string::npos)
        << peer.second;
}

// A certificate in the user's trust settings is trusted as its own issuer:
// its name (or address) and its dates are checked all the same.
TEST_F(Trust, TrustSettingsVouchForTheIssuerOnly)
{
    using hvc::test::self_signed_server_cert;
    const auto &key = pki().bob_key;
    const long day = 86400;
    const struct {
        const char *name;
        hvc::test::x509_ptr cert;
        bool in_settings;
        const char *host;
        int expected;
    } rows[] = {
        {"right name", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -day, day), true, "gw.example.test", 0},
        {"right name, other case", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -day, day), true, "GW.Example.TEST", 0},
        {"no name asked", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -day, day), true, nullptr, 0},
        {"wrong name", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -day, day), true, "other.example.test", -1},
        {"a name's subdomain", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -day, day), true, "x.gw.example.test", -1},
        {"address for a name", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -day, day), true, "127.0.0.1", -1},
        {"right address", self_signed_server_cert(key.get(), "gw.example.test", "IP:127.0.0.1", -day, day), true, "127.0.0.1", 0},
        {"wrong address", self_signed_server_cert(key.get(), "gw.example.test", "IP:127.0.0.1", -day, day), true, "127.0.0.2", -1},
        {"expired", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -2 * day, -day), true, "gw.example.test", -1},
        {"expired, no name asked", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -2 * day, -day), true, nullptr, -1},
        {"not yet valid", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", day, 2 * day), true, "gw.example.test", -1},
        {"right name, not in the settings", self_signed_server_cert(key.get(), "gw.example.test", "DNS:gw.example.test", -day, day), false,
         "gw.example.test", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        root.write("/Library/Keychains/TrustSettings.pem", r.in_settings ? pem_of(r.cert.get()) : "");
        auto der = der_of(r.cert.get());
        obj_ptr<sec_certificate> cert(keychain_create_cert_from_buf(der.data(), static_cast<int>(der.size()),
                                                                    SEC_CERT_ENCODING_DER));
        ASSERT_TRUE(cert);
        sec_policy *basic = nullptr;
        ASSERT_EQ(FindPolicy(&CSSMOID_APPLE_X509_BASIC, &basic), 0);
        sec_trust *raw = nullptr;
        ASSERT_EQ(hvc::sec::trust_create({cert.get()}, basic, &raw), 0);
        obj_ptr<sec_trust> trust(raw);
        sec_release(reinterpret_cast<sec_object *>(basic));
        // The diagnosis of each failure goes to the standard outputs.
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const int peer = keychain_check_trust(trust.get(), &CSSMOID_APPLE_TP_SSL, nullptr, r.host);
        const int alone = keychain_check_x509cert(der.data(), static_cast<int>(der.size()), &CSSMOID_APPLE_TP_SSL,
                                                  nullptr);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(peer, r.expected);
        if (!r.host) {
            EXPECT_EQ(alone, r.expected);  // without a name, only the dates and the issuer count
        }
    }
}

TEST_F(Trust, CertificatesFromBytes)
{
    auto der = der_of(pki().bob.get());
    obj_ptr<sec_certificate> c(keychain_create_cert_from_buf(der.data(), static_cast<int>(der.size()),
                                                             SEC_CERT_ENCODING_DER));
    ASSERT_TRUE(c);
    EXPECT_EQ(hvc::sec::certificate_common_name(c.get()).value_or(""), "Bob");
    EXPECT_EQ(keychain_create_cert_from_buf(der.data(), 0, SEC_CERT_ENCODING_DER), nullptr);
    EXPECT_EQ(keychain_create_cert_from_buf(nullptr, 10, SEC_CERT_ENCODING_DER), nullptr);
    EXPECT_EQ(keychain_create_cert_from_buf(der.data(), static_cast<int>(der.size()) - 10, SEC_CERT_ENCODING_DER),
              nullptr);
}

} // namespace
