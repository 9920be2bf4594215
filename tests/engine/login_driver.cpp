// Runs the login program the way the session process runs it in its login
// child: standard input carries the credential lines and the answers,
// standard output the result lines.
//
//   login_driver [--read-timeout S] [--fingerprint-fd FD] HOME HOST PORT PROXY_HOST PROXY_PORT REALM
#include "https.h"
#include "login.h"

#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--read-timeout") == 0)
            https_set_read_timeout(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--fingerprint-fd") == 0)
            login_set_fingerprint_fd(std::atoi(argv[i + 1]));
        else
            return 2;
    }
    std::vector<char *> args{argv[0]};
    args.insert(args.end(), argv + i, argv + argc);
    args.push_back(nullptr);
    return get_zantisslvpn_info(static_cast<int>(args.size()) - 2, args.data());
}
