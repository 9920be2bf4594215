// Endpoint-control store: the state of this machine's registration with a
// gateway, kept in epctrl.plist of the configuration folder, and the device
// identifier to which the corporate ids and the gateway serial are bound.
#pragma once

#include "common/parray.h"

#ifdef __cplusplus
extern "C" {
#endif

struct store_kept;

#define EPCTRL_TEXT_SIZE 512
#define EPCTRL_POLICY_NAME_SIZE 128
#define EPCTRL_REDUNDANT_ADDRESS_SIZE 2048
#define EPCTRL_CONF_FILE "/Library/Application Support/Quorvane/Halvicorder/conf/epctrl.plist"
#define EPCTRL_MACHINE_ID_FILE "/Library/Application Support/Quorvane/Halvicorder/conf/custome_machine_id.conf"
// Port of a redundant gateway whose address names none.
#define EPCTRL_DEFAULT_REDUNDANT_PORT 8013

typedef struct remembered_pellarock {
    char label[EPCTRL_TEXT_SIZE];
    char address[EPCTRL_TEXT_SIZE];
    int port;
    char serial[EPCTRL_TEXT_SIZE];
    char protected_text[EPCTRL_TEXT_SIZE]; // plain here, encrypted in the file
    char extra[EPCTRL_TEXT_SIZE];
} remembered_pellarock_t;

typedef struct discovered_pellarock {
    char label[EPCTRL_TEXT_SIZE];
    char address[EPCTRL_TEXT_SIZE];
    int port;
    char serial[EPCTRL_TEXT_SIZE];
} discovered_pellarock_t;

typedef struct redundant_pellarock {
    char label[EPCTRL_TEXT_SIZE];
    char address[EPCTRL_REDUNDANT_ADDRESS_SIZE]; // "host:port"
    char serial[EPCTRL_TEXT_SIZE];
    char protected_text[EPCTRL_TEXT_SIZE];
} redundant_pellarock_t;

typedef struct epconf {
    char vpn_ping_server[EPCTRL_TEXT_SIZE];          // VPN_PING_SERVER
    int vpn_ping_server_port;                        // VPN_PING_SERVER_PORT
    char custom_ping_server[EPCTRL_TEXT_SIZE];       // CUSTOM_PING_SERVER
    int custom_ping_server_port;                     // CUSTOM_PING_SERVER_PORT
    char username[EPCTRL_TEXT_SIZE];                 // HVC_USERNAME
    char plk_sn[EPCTRL_TEXT_SIZE];                   // PLK_SN, first part
    char secondary_sn[EPCTRL_TEXT_SIZE];             // SECONDARY_SN
    int plk_sn_int;                                  // PLK_SN, second part
    char plk_hostname[EPCTRL_TEXT_SIZE];             // PLK_HOSTNAME
    char secondary_hostname[EPCTRL_TEXT_SIZE];       // SECONDARY_HOSTNAME
    char plk_address[EPCTRL_TEXT_SIZE];              // PLK_ADDRESS
    char plk_secondary_address[EPCTRL_TEXT_SIZE];    // PLK_SECONDARY_ADDRESS
    char client_ip[EPCTRL_TEXT_SIZE];                // HVC_CLIENT_IP
    int plk_port;                                    // PLK_PORT
    int plk_secondary_port;                          // PLK_SECONDARY_PORT
    int exp_time;                                    // HVC_EXP_TIME
    int enabled;                                     // ENABLED
    int ka_timeout;                                  // KA_TIMEOUT
    int ka_mini_timeout;                             // KA_MINI_TIMEOUT
    int secondary_ka_timeout;                        // SECONDARY_KA_TIMEOUT
    int secondary_ka_mini_timeout;                   // SECONDARY_KA_MINI_TIMEOUT
    int conf_recv_time;                              // HVC_CONF_RECV_TIME
    int logoff_on_shutdown;                          // HVC_LOGOFF_ON_SHUTDOWN
    int unregistered;                                // HVC_UNREGISTERED
    int silent_registration;                         // HVC_SILENT_REGISTRATION
    int allow_silent_registration;                   // HVC_ALLOW_SILENT_REGISTRATION
    int onnet;                                       // HVC_ONNET
    int reg_status;                                  // PLK_REG_STATUS, non-zero: registered
    int disable_unregister;                          // HVC_DISABLE_UNREGISTER
    int quarantined;                                 // HVC_QUARANTINED
    char vdom[EPCTRL_TEXT_SIZE];                     // HVC_VDOM
    int show_alerts;                                 // HVC_EPCTRL_SHOW_ALERTS
    char xml_conf_cs[EPCTRL_TEXT_SIZE];              // XML_CONF_CS
    char plkp_conf_cs[EPCTRL_TEXT_SIZE];             // PLKP_CONF_CS
    char compl_conf_cs[EPCTRL_TEXT_SIZE];            // COMPL_CONF_CS
    char corp_id[EPCTRL_TEXT_SIZE];                  // HVC_CORP_ID
    char secondary_corp_id[EPCTRL_TEXT_SIZE];        // HVC_SECONDARY_CORP_ID
    char corp_id_tmp[EPCTRL_TEXT_SIZE];              // HVC_CORP_ID_TMP
    char uid[EPCTRL_TEXT_SIZE];                      // not stored: GenerateUIDA2
    char hostname[EPCTRL_TEXT_SIZE];                 // HVC_HOSTNAME
    char policy_name[EPCTRL_POLICY_NAME_SIZE];       // HVC_POLICY_NAME
    int install_time;                                // HVC_INSTALL_TIME
    int notify_server;                               // HVC_NOTIFY_SERVER
    int alert_threshold;                             // HVC_ALERT_THRESHOLD
    int avatar_enabled;                              // HVC_AVATAR_ENABLED
    parray_t *remembered;                            // HVC_REMEMBERED_PLK, remembered_pellarock_t *
    parray_t *discovered;                            // HVC_DISCOVERED_PLK, discovered_pellarock_t *
    parray_t *redundant;                             // HVC_REDUNDANT_PLK, redundant_pellarock_t *
    parray_t *onnet_addresses;                       // HVC_ONNET_ADDRESSES, char *
    parray_t *onnet_mac_addresses;                   // HVC_ONNET_MAC_ADDRESSES, char * (lower case)
    parray_t *gw_mac_addresses;                      // HVC_GW_MAC_ADDRESSES, char *
    // The stored texts of the corporate ids and the gateway serial that the
    // last load could not decode, written back as stored while their fields
    // stay as that load left them. Owned.
    struct store_kept *kept;
} epconf_t;

epconf_t *epconf_create(void);
epconf_t *epconf_create_default(void);
int epconf_destroy(epconf_t *conf);

int epconf_load_from_file(epconf_t *conf, const char *path);
int epconf_reload_from_file(epconf_t *conf, const char *path);
// 0; -1 null record or no dictionary; -2 the file or descriptor could not be
// written; -3 a value cannot be kept as it is (a text not ended within its
// field or not UTF-8, a "+" in an id or serial joined with "+", a list item
// that the add operations refuse): nothing is written; -4 written, but one or
// more lists did not fit their text and lost whole records from their end.
int epconf_save_to_file(const epconf_t *conf, const char *path);
int epconf_save_to_fd(const epconf_t *conf, int fd);

// The add operations: 0; -1 for a null argument or a value the file could
// not give back as it is (a text not ended within its field, "|" or "&" in
// a gateway's text field, "|" in a list item, an empty item, a protected
// text whose stored form would not fit a field of 511 characters, which
// under the built-in key text leaves 233; for a redundant template an
// address that would not fit): nothing is added; -2 when memory runs out.
int epconf_add_remembered_pellarock(epconf_t *conf, const remembered_pellarock_t *gw);
int epconf_add_remembered_pellarock_ec(epconf_t *conf, const remembered_pellarock_t *gw);
int epconf_pellarock_is_remembered(const epconf_t *conf, const char *serial);
int epconf_add_discovered_pellarock(epconf_t *conf, const discovered_pellarock_t *gw);
void epconf_del_discovered_pellarock(epconf_t *conf, const char *address, int port);
int epconf_pellarock_is_discovered(epconf_t *conf, const char *serial, const char *address, const char *port);
int epconf_add_redundant_pellarock(epconf_t *conf, const redundant_pellarock_t *tmpl);
int epconf_pellarock_is_redundant(const epconf_t *conf, const char *serial);
int epconf_add_onnet_address(epconf_t *conf, const char *address);
int epconf_add_onnet_mac_address(epconf_t *conf, const char *mac);
int epconf_add_gw_mac_address(epconf_t *conf, const char *mac);

// This device's identifier: the configured machine id when one is set, else
// the host UUID without its hyphens (32 upper-case hexadecimal digits).
// 0, or -1 when there is no host UUID (dest is then not written).
int GenerateUIDA2(char *dest, int size);

#ifdef __cplusplus
}
#endif
