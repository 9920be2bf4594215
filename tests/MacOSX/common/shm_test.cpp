/*
 * Exercises the shared block that hvcc_get_shm maps from a file under a MacRoot test root, and the
 * service and port tables kept in it. Because the mapping is made once per process, most checks
 * run inside a forked child, and the child's exit code names the first check that failed. The
 * parent then reads the backing file directly, which shows what every other process would see. The
 * tests cover creation and reuse of the file, the -1 results when nothing could be mapped, the -2
 * results for full or not-found tables, sharing across fork, a refused symlink and a read-only
 * mapping for another user.
 */
#include "common/hvc_shm.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/mac_root.h"

namespace {

// The mapping is made once per process, so everything that depends on how
// the file is found runs in a fresh child; its exit status carries the result.
template <class Fn> int in_child(Fn fn)
{
    // Flushing before the fork gives the child an empty stdout buffer, so output pending in the
    // parent cannot be printed twice.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal yields 128, which no check returns, so the caller's comparison
    // with 0 still fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty string rather than an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShmTest : public testing::Test {
protected:
    hvc::test::MacRoot root_;
    // This initializer uses root_, so it relies on root_ being declared above it.
    std::string file_ = root_.path(HVCC_SHM_FILE);
};

} // namespace

TEST_F(ShmTest, MissingFileIsCreatedZeroedAndWrittenOnlyByItsOwner)
{
    ASSERT_EQ(in_child([] {
                  // Fixing the umask makes the 0644 mode checked below independent of the umask
                  // the test runner was started with.
                  umask(022);
                  hvc_shm_t *shm = hvcc_get_shm();
                  if (shm == nullptr)
                      return 1;
                  // A second call must hand back the same mapping rather than map the file again.
                  if (hvcc_get_shm() != shm)
                      return 2;
                  // On a fresh, zeroed table a lookup finds nothing, which is reported as -2.
                  return hvcshm_find_running_serv_pid(1234) == -2 ? 0 : 3;
              }),
              0);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, HVCC_SHM_SIZE);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_all(file_), std::string(HVCC_SHM_SIZE, '\0'));
}

TEST_F(ShmTest, ShortFileIsZeroedInPlaceLargerFileIsUsedAsItIs)
{
    // Peers may have the file mapped: it is never unlinked and made anew.
    root_.write(HVCC_SHM_FILE, std::string(100, 'x'));
    struct stat before {};
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    ASSERT_EQ(in_child([] { return hvcc_get_shm() != nullptr ? 0 : 1; }), 0);
    EXPECT_EQ(read_all(file_), std::string(HVCC_SHM_SIZE, '\0'));
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    // An unchanged inode shows the short file was extended and zeroed in place, not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A larger file keeps its content, also beyond the fields.
    std::string big(3000, '\0');
    big[2900] = 'M';
    // Offset 1296 is where the running-service array starts, as the serv_id read back through
    // shm->running_servs[0] in the child confirms.
    big[1296 + 4] = 7; // first running-service entry: service id 7, pid 0
    root_.write(HVCC_SHM_FILE, big);
    ASSERT_EQ(in_child([] {
                  hvc_shm_t *shm = hvcc_get_shm();
                  if (shm == nullptr || shm->running_servs[0].serv_id != 7)
                      return 1;
                  return reinterpret_cast<const char *>(shm)[2900] == 'M' ? 0 : 2;
              }),
              0);
    // The file is not truncated to HVCC_SHM_SIZE.
    EXPECT_EQ(read_all(file_).size(), 3000u);
}

TEST_F(ShmTest, UnmappableFileGivesFailureCodes)
{
    // With /var/run gone under the root, the file cannot be created, so nothing can be mapped.
    std::filesystem::remove_all(root_.path("/var/run"));
    EXPECT_EQ(in_child([] {
                  if (hvcc_get_shm() != nullptr)
                      return 1;
                  // Every call reports -1 when there is no mapping, which keeps it apart from the
                  // -2 used for full or not found, and the port query answers 0.
                  if (hvcshm_reset_running_serv_pids() != -1 || hvcshm_add_running_serv(1, 2) != -1 ||
                      hvcshm_del_running_serv_pid(2) != -1 || hvcshm_find_running_serv_pid(2) != -1 ||
                      hvcshm_find_running_serv_by_servid(1) != -1 || hvcshm_add_local_port(1, 2, 3) != -1 ||
                      hvcshm_is_hvc_port(2, 3) != 0)
                      return 2;
                  // A later call tries again and succeeds once the folder is there.
                  std::filesystem::create_directories(std::string(getenv("HVC_MACOS_ROOT")) + "/var/run");
                  return hvcc_get_shm() != nullptr ? 0 : 3;
              }),
              0);
}

TEST_F(ShmTest, RunningServiceTable)
{
    ASSERT_EQ(in_child([] {
                  if (hvcshm_reset_running_serv_pids() != 0)
                      return 1;
                  // These adds fill every slot, so the next add must report -2 for a full table.
                  for (int i = 1; i <= HVCC_SHM_MAX_SERVS; ++i)
                      if (hvcshm_add_running_serv(100 + i, 1000 + i) != 0)
                          return 2;
                  if (hvcshm_add_running_serv(200, 2000) != -2)
                      return 3;
                  if (hvcshm_find_running_serv_pid(1005) != 0 || hvcshm_find_running_serv_pid(2000) != -2)
                      return 4;
                  // Service id 132 comes from i = 32, so this check assumes at least 32 slots.
                  if (hvcshm_find_running_serv_by_servid(132) != 0 || hvcshm_find_running_serv_by_servid(200) != -2)
                      return 5;
                  // A removed entry is reused by the next add.
                  if (hvcshm_del_running_serv_pid(1005) != 0 || hvcshm_del_running_serv_pid(1005) != -2)
                      return 6;
                  // A deleted slot reads as service id 0, so a search for id 0 finds the slot
                  // freed above.
                  if (hvcshm_find_running_serv_by_servid(0) != 0)
                      return 7;
                  // The pid 1005 came from i = 5, which is slot index 4; the new entry must land
                  // exactly there.
                  if (hvcshm_add_running_serv(200, 2000) != 0 || hvcc_get_shm()->running_servs[4].pid != 2000)
                      return 8;
                  return 0;
              }),
              0);
    // What the child wrote is in the file for every other process.
    const std::string data = read_all(file_);
    ASSERT_EQ(data.size(), static_cast<size_t>(HVCC_SHM_SIZE));
    hvc_shm_serv_t first {};
    std::memcpy(&first, data.data() + 1296, sizeof first);
    // The first add went to slot 0, so it is the first record in the file.
    EXPECT_EQ(first.pid, 1001);
    EXPECT_EQ(first.serv_id, 101);
}

TEST_F(ShmTest, RemovingAServiceClearsOnlyItsPorts)
{
    ASSERT_EQ(in_child([] {
                  hvcshm_reset_running_serv_pids();
                  hvcshm_add_running_serv(5, 500);
                  hvcshm_add_running_serv(6, 600);
                  hvcshm_add_local_port(5, 8080, 1);
                  hvcshm_add_local_port(6, 8081, 1);
                  hvcshm_add_local_port(5, 8082, 2);
                  // A port matches only together with the second value it was added with, so 8080
                  // matches with 1 but not with 2.
                  if (hvcshm_is_hvc_port(8080, 1) != 1 || hvcshm_is_hvc_port(8080, 2) != 0 ||
                      hvcshm_is_hvc_port(9999, 1) != 0 || hvcshm_is_hvc_port(0, 0) != 0)
                      return 1;
                  // Deleting pid 500 removes service 5, and with it ports 8080 and 8082, while
                  // service 6's port 8081 stays.
                  if (hvcshm_del_running_serv_pid(500) != 0)
                      return 2;
                  if (hvcshm_is_hvc_port(8080, 1) != 0 || hvcshm_is_hvc_port(8082, 2) != 0 ||
                      hvcshm_is_hvc_port(8081, 1) != 1 || hvcshm_find_running_serv_pid(600) != 0)
                      return 3;
                  // One entry (8081) is taken: the rest fill up, then a full
                  // table records nothing and says so.
                  for (int i = 0; i < HVCC_SHM_MAX_PORTS + 3; ++i)
                      if (hvcshm_add_local_port(7, 10000 + i, 0) != (i < HVCC_SHM_MAX_PORTS - 1 ? 0 : -2))
                          return 4;
                  if (hvcshm_is_hvc_port(10000 + HVCC_SHM_MAX_PORTS, 0) != 0 || hvcshm_is_hvc_port(10000, 0) != 1)
                      return 5;
                  // A reset also empties the port table.
                  if (hvcshm_reset_running_serv_pids() != 0 || hvcshm_is_hvc_port(8081, 1) != 0 ||
                      hvcshm_find_running_serv_pid(600) != -2)
                      return 6;
                  return 0;
              }),
              0);
}

TEST_F(ShmTest, ProcessesShareTheMapping)
{
    hvc_shm_t *shm = hvcc_get_shm();
    ASSERT_NE(shm, nullptr);
    ASSERT_EQ(hvcshm_reset_running_serv_pids(), 0);
    // The child writes through the mapping it inherited, the parent reads
    // through its own; both also reach the file.
    ASSERT_EQ(in_child([] { return hvcshm_add_running_serv(42, 4242); }), 0);
    // The parent sees the child's write, so the mapping is shared rather than copied on fork.
    EXPECT_EQ(hvcshm_find_running_serv_pid(4242), 0);
    std::strcpy(shm->vpn_bytes_sent, "123456789012");
    // The field starts 4 bytes into the file.
    EXPECT_EQ(read_all(file_).substr(4, 12), "123456789012");
    EXPECT_EQ(hvcc_get_shm(), shm);
}

namespace {

TEST_F(ShmTest, APlantedLinkIsNotFollowed)
{
    root_.write("/etc/target", "root's");
    // The symlink sits at the block's own path and points at another file.
    std::filesystem::create_symlink(root_.path("/etc/target"), file_);
    EXPECT_EQ(in_child([] { return hvcc_get_shm() == nullptr ? 0 : 1; }), 0);
    EXPECT_EQ(read_all(root_.path("/etc/target")), "root's");
}

TEST_F(ShmTest, AReaderWithoutWriteAccessMapsReadOnlyAndWritesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the file is root's, the reader another user";
    ASSERT_EQ(in_child([] { return hvcc_get_shm() != nullptr && hvcshm_add_running_serv(4, 99) == 0 ? 0 : 1; }), 0);
    // The other user needs search permission on the root folder to reach the file at all.
    std::filesystem::permissions(root_.root(), std::filesystem::perms(0755));
    EXPECT_EQ(in_child([] {
                  // The group is dropped first, because after setuid the process may no longer
                  // change its group.
                  if (setgid(65534) != 0 || setuid(65534) != 0)
                      return 1;
                  if (hvcc_get_shm() == nullptr || hvcshm_find_running_serv_by_servid(4) != 0)
                      return 2;
                  // Writes through a read-only mapping report -1, the same code as having no
                  // mapping.
                  return hvcshm_add_running_serv(8, 5) == -1 && hvcshm_reset_running_serv_pids() == -1 ? 0 : 3;
              }),
              0);
}

} // namespace
