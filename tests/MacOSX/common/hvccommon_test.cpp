// libhvccommon as its users load it: every symbol resolves at load time and
// the exported functions of each family are there and work.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct library {
    void *handle = dlopen(HVC_LIBHVCCOMMON, RTLD_NOW | RTLD_LOCAL);
    ~library()
    {
        if (handle)
            dlclose(handle);
    }
    template <class Fn> Fn *fn(const char *name) const { return reinterpret_cast<Fn *>(dlsym(handle, name)); }
};

} // namespace

TEST(Libhvccommon, LoadsWithEveryFamilyExported)
{
    library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *name :
         {"gmsg_create", "gmsg_parse_buffer", "gmsg_get_str", "parray_create", "parray_destroy_free", "str_compare",
          "dic_load_from_file", "dic_save_to_fd", "dic_get_str_parray", "Copy_CFStringRefToCString",
          "hvcc_write_logv", "hvcc_set_root_log_file", "hvcc_get_support_dir", "hvcc_get_preference_path",
          "Base64Enc", "Base64Dec", "start_mmap_file", "end_mmap", "encrypt_file", "hvcc_get_shm",
          "hvcshm_is_hvc_port", "cusconf_load", "cusconf_is_rebranded"})
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
}

TEST(Libhvccommon, ExportedFunctionsWork)
{
    library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    struct gmsg;
    auto create = lib.fn<gmsg *(uint32_t, uint32_t)>("gmsg_create");
    auto add_str = lib.fn<gmsg *(gmsg *, const char *, const char *)>("gmsg_add_str");
    auto gen = lib.fn<unsigned char *(const gmsg *, int *)>("gmsg_gen_buffer");
    auto parse = lib.fn<gmsg *(const void *, int)>("gmsg_parse_buffer");
    auto get_str = lib.fn<const char *(const gmsg *, const char *)>("gmsg_get_str");
    auto release = lib.fn<void(gmsg *)>("gmsg_release");
    ASSERT_TRUE(create && add_str && gen && parse && get_str && release);
    gmsg *m = create(1, 2);
    add_str(m, "status", "Tunnel running");
    int size = 0;
    unsigned char *buf = gen(m, &size);
    ASSERT_NE(buf, nullptr);
    gmsg *back = parse(buf, size);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(get_str(back, "STATUS"), "Tunnel running");
    std::free(buf);
    release(back);
    release(m);

    auto enc = lib.fn<int(char *, const void *, int)>("Base64Enc");
    ASSERT_NE(enc, nullptr);
    char out[16];
    EXPECT_EQ(enc(out, "foobar", 6), 8);
    EXPECT_STREQ(out, "Zm9vYmFy");
}
