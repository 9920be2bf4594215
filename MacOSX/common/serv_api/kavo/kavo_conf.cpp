#include "common/serv_api/kavo/kavo_conf.h"
#include "common/no_throw.h"

#include "common/serv_api/store_kept.h"
#include "common/serv_api/store_util.h"
#include "common/serv_api/stored_secret.h"
#include "enc_api.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace {

char name_buf[store::kNameBufSize];

constexpr store::int_key<kavoconfig_t> kIntKeys[] = {
    {"Enabled", &kavoconfig_t::Enabled},
    {"Port", &kavoconfig_t::Port},
};

// Secrets are wiped before their memory goes back to the heap.
struct secret_release {
    void operator()(char *p) const
    {
        OPENSSL_cleanse(p, std::strlen(p));
        std::free(p);
    }
};
using secret_text = std::unique_ptr<char, secret_release>;

// The file's dictionary of the record less its key, which is encrypted
// afresh for every save; none when it cannot be made.
store::dic_ptr build(const kavoconfig_t &conf)
{
    store::dic_ptr dic(dic_create());
    if (!dic)
        return nullptr;
    dic_set_int(dic.get(), "Enabled", conf.Enabled);
    if (dic_set_str(dic.get(), "ServerAddress", conf.ServerAddress) != 0)
        return nullptr;
    dic_set_int(dic.get(), "Port", conf.Port);
    return dic;
}

int apply(kavoconfig_t *conf, const dic_t *dic)
{
    store::take_ints<kavoconfig_t>(dic, *conf, kIntKeys);
    store::take_text_kept(dic, "ServerAddress", conf->ServerAddress, conf->kept);
    if (secret_text stored{dic_get_str(dic, "PreSharedKey")}) {
        // The key text is the suite's setting, as for the VPN profiles; while
        // the key file cannot be read nothing is decoded.
        secret_text plain{store::use_suite_key_file() ? enc_dec_str(stored.get()) : nullptr};
        if (!plain)
            store::mark_lost(conf->kept, "the pre-shared key cannot be decoded");
        else if (std::strlen(plain.get()) >= sizeof conf->PreSharedKey)
            store::mark_lost(conf->kept, "the pre-shared key is longer than its field");
        else
            store::copy_cut(conf->PreSharedKey, plain.get());
    }
    store::remember_image(conf->kept, dic, build(*conf));
    return 0;
}

}  // namespace

extern "C" {

kavoconfig_t *kavoconfig_create(void)
{
    auto *c = static_cast<kavoconfig_t *>(std::calloc(1, sizeof(kavoconfig_t)));
    if (c)
        c->Port = KAVO_DEFAULT_PORT;
    return c;
}

int kavoconfig_destroy(kavoconfig_t *conf)
{
    if (!conf)
        return -1;
    OPENSSL_cleanse(conf->PreSharedKey, sizeof conf->PreSharedKey);
    store::forget(conf->kept);
    std::free(conf);
    return 0;
}

int kavoconfig_load_from_file(kavoconfig_t *conf, const char *path)
{
    return hvcc::no_throw(-2, [&]() -> int {
        return store::load_file_kept(conf, path, apply);
    });
}

int kavoconfig_save_to_file_or_fd(const kavoconfig_t *conf, const char *path, int fd)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf)
            return -1;
        if (int r = store::check_save(conf->kept, KAVO_CONF_FILE); r != 0)
            return r;
        store::dic_ptr dic = store::with_loaded(conf->kept, build(*conf));
        if (!dic)
            return -1;
        // A key that cannot be stored is not dropped from the file silently,
        // nor made with another key text than the installation's.
        store::heap_text enc{store::use_suite_key_file() ? enc_enc_str(conf->PreSharedKey) : nullptr};
        if (!enc || dic_set_str(dic.get(), "PreSharedKey", enc.get()) != 0)
            return -1;
        return store::save(dic.get(), path, fd);
    });
}

int kavoconfig_save_to_file(const kavoconfig_t *conf, const char *path)
{
    return kavoconfig_save_to_file_or_fd(conf, path, -1);
}

int kavoconfig_save_to_fd(const kavoconfig_t *conf, int fd)
{
    return kavoconfig_save_to_file_or_fd(conf, nullptr, fd);
}

const char *kavoconfig_get_conf_file_name(const char *dir)
{
    return store::file_name(name_buf, dir, KAVO_CONF_FILE);
}

const char *kavoconfig_get_default_conf_file_name(void)
{
    return kavoconfig_get_conf_file_name(nullptr);
}

}  // extern "C"
