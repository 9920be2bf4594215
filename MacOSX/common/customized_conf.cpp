/*
 * Loads custom.plist into one static record on each call, overwriting only the flags whose key
 * reads as zero or more. Destroy zeroes that same record. The two query helpers load, copy one
 * flag, then destroy, so each leaves the record zeroed.
 */
#include "common/customized_conf.h"

#include "common/dic.h"
#include "platform/fs/macos_root.h"

namespace {

cusconf_t g_cusconf;

void take_flag(const dic_t *dic, const char *key, int32_t &flag)
{
    const int v = dic_get_int(dic, key);
    if (v >= 0)
        flag = v;
}

} // namespace

extern "C" {

cusconf_t *cusconf_load(void)
{
    dic_t *dic = dic_load_from_file(macos_path(HVCC_CUSTOM_CONF_FILE).c_str());
    // An unreadable file returns the record with its previous values, which are zeros after a
    // destroy.
    if (dic == nullptr)
        return &g_cusconf;
    take_flag(dic, "SWUpgrade", g_cusconf.SWUpgrade);
    take_flag(dic, "VPNOnly", g_cusconf.VPNOnly);
    take_flag(dic, "SSOOnly", g_cusconf.SSOOnly);
    take_flag(dic, "Rebranded", g_cusconf.Rebranded);
    dic_destroy(dic);
    return &g_cusconf;
}

int cusconf_destroy(cusconf_t *conf)
{
    if (conf == nullptr)
        return -1;
    *conf = cusconf_t{};
    return 0;
}

int cusconf_swupgrade_enabled(void)
{
    cusconf_t *conf = cusconf_load();
    const int flag = conf->SWUpgrade;
    cusconf_destroy(conf);
    return flag;
}

int cusconf_is_rebranded(void)
{
    cusconf_t *conf = cusconf_load();
    const int flag = conf->Rebranded;
    cusconf_destroy(conf);
    return flag;
}

} // extern "C"
