// Stored-secret texts of the suite's property-list stores: "Enc " followed
// by the lowercase hex form of a password-keyed container made with the
// store's own key text. Each store keeps its key; the codec is shared.
// Internal to the stores; their interfaces stay plain C.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// The area a decoded text lives in: at most 255 characters and the NUL.
inline constexpr int kSecretPlainArea = 256;
// The longest text a stored-secret text carries; encode_secret cuts longer ones.
inline constexpr size_t kSecretMaxPlain = kSecretPlainArea - 1;

// How many characters the stored-secret text of a plain text of `plain_len`
// bytes holds under a key text of `key_len` characters: "Enc " and two hex
// digits per container byte (the salt the key's length picks, the verifier,
// the text, the authentication code).
size_t secret_text_length(size_t plain_len, size_t key_len);

// A malloc()ed copy of `s` with a NUL; nullptr when memory runs out.
char *dup_text(std::string_view s);

// How much room a store gives the decryption. The container routines want
// slack behind the text they decrypt; `plain_area` gives them only the
// 256-byte plain area, so long texts (beyond what that area admits with the
// slack) do not decode, while `with_slack` adds the slack beyond it, so every
// text that fits the plain area with its NUL decodes.
enum class decode_room { plain_area, with_slack };

// The stored-secret text of the first 255 characters of `text`, encrypted
// without its NUL; malloc()ed. nullptr for a null text or key or when it
// cannot be made.
char *encode_secret(const char *text, const char *key);

// The plain text of a stored-secret text, malloc()ed; nullptr without the
// "Enc " prefix, for a null key, for hex of odd length or longer than the
// container area, when the value does not decrypt, or when the plain text is
// empty.
char *decode_secret(const char *value, const char *key, decode_room room);

// The plain text of a stored-secret text, an empty one included, decrypted
// with room to spare; nullopt where decode_secret gives nullptr for any
// reason other than an empty plain text.
std::optional<std::string> decode_secret_text(const char *value, const char *key);

// The suite's key file on macOS: `config` in the configuration folder, in
// the key=value form of the engine's key file. It names the key texts of the
// stored secrets, so that an installation can choose its own.
inline constexpr char kKeyFileName[] = "config";

// The key text named `setting` in the suite's key file when it holds 8 to
// 128 characters, else `builtin` (the text files written so far were made
// with). Read at every call, so a changed file applies at once; a missing
// file is not created. nullopt when the key file is there but cannot be
// read: no secret may then be made or read.
std::optional<std::string> key_text(const char *setting, const char *builtin);

// Points the engine's stored-secret routines (enc_enc_str, enc_dec_str) at
// the suite's key file, whose `stored_secret_key` then applies on macOS as
// the engine's key file's does on Linux; without the file their built-in key
// text applies. Call before each use: the configuration folder can move.
// False when the key file is there but cannot be read: the routines must not
// be used then.
bool use_suite_key_file();

}  // namespace store
