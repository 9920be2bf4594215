// libhvcvpnctl.so loads on its own, with every reference resolved, and
// exports the interfaces of its members.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "common/gmsg.h"

TEST(HvcVpnCtlLibrary, LoadsAndExportsTheInterfaces)
{
    std::string path = std::string(HVC_BUILD_DIR) + "/lib/libhvcvpnctl.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"sslvpn_connect", "sslvpn_disconnect", "sslvpn_send_token", "cur_connection",
                             "ipsec_connect", "ipsec_init_conn_config", "ipseccon_get_sign", "vpncontrol_send",
                             "vpnconf_load_frome_file", "sslvpn_login", "gmsg_create", "dic_create",
                             "hvcc_write_logv", "enc_enc_str"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;

    // A call through the library works on its own copy of the modules.
    using create_t = gmsg_t *(*)(uint32_t, uint32_t);
    using gen_t = unsigned char *(*)(const gmsg_t *, int *);
    using release_t = void (*)(gmsg_t *);
    auto create = reinterpret_cast<create_t>(dlsym(lib, "gmsg_create"));
    auto gen = reinterpret_cast<gen_t>(dlsym(lib, "gmsg_gen_buffer"));
    auto release = reinterpret_cast<release_t>(dlsym(lib, "gmsg_release"));
    ASSERT_TRUE(create && gen && release);
    gmsg_t *m = create(1, 2);
    int size = 0;
    unsigned char *buf = gen(m, &size);
    EXPECT_EQ(size, 21);
    free(buf);
    release(m);
    dlclose(lib);
}
