// Made by make_stored_secret_vectors.py from the container layout alone;
// do not edit by hand.
#pragma once

namespace stored_secret_vectors {

inline constexpr const char kCustomKeyText[] = "an-installation's-own-key-text";
inline constexpr const char kLongProxyPassword[] = "pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|pass&word`pr0xy|";

// the proxy password of 230 characters under the settings store's key
inline constexpr const char kSysconfProxyPassword[] =
    "Enc 11121314151617185ae94915524003acf6bd0a12b0ecf07a459104e8f7d2127e9c7fd998f7a2e7f392702ff951f1191d809a3db6aa916decc4766ae9e5e603e3e01d5aa337dc1a635ad25bbfaca61c4626df4489135a0de8265b7ba24ed4dae348dfbd19f1605724ca047b0e92f352fe3bef080673a7b3b782c211ea4ec333ed53be9932ac99cf145e9436e3846476275bc7edb222ac62439767e85bbfe62ab5817935493dcd1925ae2f4d49e59e383bb2959b0ea84b26c54c22f636c66d6d8ccde4fb10353c3e6277c93b8558900ff6a9e70ab6255b8ea70d2320a5aa0d0eadac1104f7b2fff266a5879e85faea41d9620aaed8a125187aca18";

// the proxy password 'custom-pw' under the custom key text
inline constexpr const char kSysconfCustomKeyProxyPassword[] =
    "Enc 212223242526272830df1a59c3ac319ed9dd54fd96723b10b2cf4d3a07";

// the protected text 'p@ss|word&more' under the endpoint-control key
inline constexpr const char kEpctrlProtectedText[] =
    "Enc 3132333435363738bd80cc19b77be3e86410e32a0c1609a8639bbeaff1e95c342d79";

// the protected text 'custom-secret' under the custom key text
inline constexpr const char kEpctrlCustomKeyProtectedText[] =
    "Enc 414243444546474800c7d8e0f1e0eead32a702c07f93a96762a57d67515df3d87a";

}  // namespace stored_secret_vectors
