// An installation of the test's own, for engine programs that must read
// settings of their own (the key file `config`) and write a log of their
// own, apart from the build's helper directory that every test shares:
//
//   PREFIX/sslvpn_cli -> the build's sslvpn_cli (it finds PREFIX/helper)
//   PREFIX/helper/subproc          a copy of the build's, root's as an install makes it
//   PREFIX/helper/subproc.conf     a copy of the build's (pppd stand-in, state folder)
//   PREFIX/helper/zantissl*        the tunnel connection's client files
//   PREFIX/helper/config           the key file the test gives
//
//   hvc_test::private_helper install("loglevel=5\ntunnel_setup_timeout=5\n");
//   if (!install.ok()) GTEST_SKIP() << install.why();
//   bed.in_client({install.program("sslvpn_cli"), ...});   // the log: install.log()
//
// Needs root (subproc's folder must be root's). Removed with the object.
#pragma once

#include "log_name.h"
#include "temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace hvc_test {

class private_helper {
public:
    explicit private_helper(const std::string &config)
    {
        namespace fs = std::filesystem;
        if (geteuid() != 0) {
            why_ = "needs root: subproc trusts only a helper folder of root's";
            return;
        }
        if (root_.path().empty() || chmod(root_.path().c_str(), 0755) != 0 ||
            mkdir(dir().c_str(), 0755) != 0) {
            why_ = "cannot make the private installation's folders";
            return;
        }
        std::error_code ec;
        for (const char *f : {"subproc", "subproc.conf", "zantisslclient.crt", "zantisslclient.key",
                              "zantisslcacert.pem"}) {
            fs::copy_file(std::string(HVC_HELPER_DIR) + "/" + f, dir() + "/" + f, ec);
            if (ec) {
                why_ = std::string("cannot copy ") + f + ": " + ec.message();
                return;
            }
        }
        chmod((dir() + "/subproc").c_str(), 0755);
        chmod((dir() + "/subproc.conf").c_str(), 0644);
        write_file(dir() + "/config", config);
        ok_ = true;
    }

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    const std::string &prefix() const { return root_.path(); }
    std::string dir() const { return root_.path() + "/helper"; }
    // The log of the test's own user, as its engine runs keep it.
    std::string log() const { return read_file(dir() + "/" + hvc::engine_log_name(getuid())); }

    // A link to one of the build's programs beside the helper folder: run by
    // this path, the program takes this helper folder as its own.
    std::string program(const std::string &name) const
    {
        const std::string link = root_.path() + "/" + name;
        std::error_code ec;
        if (!std::filesystem::is_symlink(link, ec))
            std::filesystem::create_symlink(std::string(HVC_BIN_DIR) + "/" + name, link, ec);
        return link;
    }

private:
    temp_dir root_;
    bool ok_ = false;
    std::string why_;
};

} // namespace hvc_test
