// The dynamic store of network settings: keys such as
// "State:/Network/Service/<id>/DNS" naming dictionaries of settings.
//
// Each key is one property-list file under
// /Library/Preferences/SystemConfiguration/dynamic-store/ (through
// macos_path), its path made of the key's parts: State/Network/Service/<id>/DNS.plist.
// Values are texts, integers, lists of texts and data, the kinds the
// network settings hold. Files are read and replaced by the whole-file
// layer (platform/fs/whole_file.h), so root takes none a user could place.
#pragma once

#include "platform/plist/proplist.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hvc::sc {

inline constexpr const char *kSCEntNetIPv4 = "IPv4";
inline constexpr const char *kSCEntNetIPv6 = "IPv6";
inline constexpr const char *kSCEntNetDNS = "DNS";
inline constexpr const char *kSCEntNetSMB = "SMB";
inline constexpr const char *kSCEntNetDHCP = "DHCP";
inline constexpr const char *kSCDynamicStorePropNetPrimaryService = "PrimaryService";
inline constexpr const char *kSCPropNetDNSServerAddresses = "ServerAddresses";
inline constexpr const char *kSCPropNetSMBWINSAddresses = "WINSAddresses";
inline constexpr const char *kSCPropNetSMBNetBIOSName = "NetBIOSName";
inline constexpr const char *kSCPropNetSMBWorkgroup = "Workgroup";
inline constexpr const char *kSCPropNetSMBNetBIOSNodeType = "NetBIOSNodeType";

inline constexpr const char *kStateDomain = "State";
inline constexpr const char *kSetupDomain = "Setup";

using text_list = std::vector<std::string>;
using bytes = std::vector<uint8_t>;
using value = std::variant<std::string, int64_t, text_list, bytes>;
using dictionary = std::map<std::string, value>;

// The text form of a value, as "%@" formats it.
std::string describe(const value &v);

// "<domain>:/Network/Global/<entity>"; "" when a part is empty.
std::string network_global_entity_key(const std::string &domain, const std::string &entity);
// "<domain>:/Network/Service/<service>/<entity>"; "" when a part is empty
// or the service identifier could leave its folder ("/" or a leading ".").
std::string network_service_entity_key(const std::string &domain, const std::string &service,
                                       const std::string &entity);

enum class lookup { found, missing, not_dictionary };

class dynamic_store {
public:
    // nullopt for an empty session name or when the store's folder cannot be made.
    static std::optional<dynamic_store> open(const std::string &session_name);

    // The dictionary under the key; `status` says why there is none.
    std::optional<dictionary> copy_value(const std::string &key, lookup *status = nullptr) const;
    // Replaces the key's value; false when the file cannot be written, or
    // is there and does not load (it is then left as it is).
    bool set_value(const std::string &key, const dictionary &value);
    // Changes the key's dictionary (an empty one when the key has none) and
    // stores it back. What the file held that the dictionary cannot hold
    // (values of other kinds, integers past its range) and the change left
    // goes back as the file had it. false, with the file as it was, when it
    // is there and does not load or cannot be written.
    bool update_value(const std::string &key, const std::function<void(dictionary &)> &change);

    const std::string &folder() const { return folder_; }

private:
    explicit dynamic_store(std::string folder) : folder_(std::move(folder)) {}
    std::string file_of(const std::string &key) const;
    bool write(const std::string &path, const pl::dict &d);
    std::string folder_;
};

// The property-list form of a dictionary and back (nullopt: not a
// property list, or its root is not a dictionary).
std::optional<std::string> to_plist(const dictionary &d);
std::optional<dictionary> from_plist(const std::string &data, lookup *status = nullptr);

} // namespace hvc::sc
