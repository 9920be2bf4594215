#!/usr/bin/env python3
"""Writes stored_secret_vectors.h: stored-secret texts of the macOS settings
stores made here, independently of the code under test, from the container
layout alone (salt, 2-byte verifier, AES-CTR ciphertext with WinZip's
little-endian counter from 1, first 10 bytes of HMAC-SHA1; key material
PBKDF2-HMAC-SHA1, 1000 rounds). Run it from this folder to remake the header.
Needs python3-cryptography."""
import hashlib
import hmac

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def strength(key_text):
    n = len(key_text)
    if n < 8:
        raise ValueError("key text too short")
    return (16, 8) if n < 32 else (24, 12) if n < 48 else (32, 16)


def stored_secret(plain, key_text, salt_byte):
    k, s = strength(key_text)
    salt = bytes([salt_byte + i for i in range(s)])
    km = hashlib.pbkdf2_hmac("sha1", key_text.encode(), salt, 1000, 2 * k + 2)
    aes_key, mac_key, verifier = km[:k], km[k:2 * k], km[2 * k:]
    ecb = Cipher(algorithms.AES(aes_key), modes.ECB()).encryptor()
    data = plain.encode()
    stream = b""
    counter = 1
    while len(stream) < len(data):
        stream += ecb.update(counter.to_bytes(16, "little"))
        counter += 1
    ct = bytes(a ^ b for a, b in zip(data, stream))
    mac = hmac.new(mac_key, ct, hashlib.sha1).digest()[:10]
    return "Enc " + (salt + verifier + ct + mac).hex()


SYSCONF_KEY = "&604Gre8n5sWoK0pTab1lz789?&"
EPCTRL_KEY = "783%ZQpe9yTrowMa.Lum4kAt8?615"
CUSTOM_KEY = "an-installation's-own-key-text"
LONG_PROXY_PASSWORD = ("pr0xy|pass&word`" * 16)[:230]

VECTORS = [
    ("kSysconfProxyPassword", "the proxy password of 230 characters under the settings store's key",
     LONG_PROXY_PASSWORD, SYSCONF_KEY, 0x11),
    ("kSysconfCustomKeyProxyPassword", "the proxy password 'custom-pw' under the custom key text",
     "custom-pw", CUSTOM_KEY, 0x21),
    ("kEpctrlProtectedText", "the protected text 'p@ss|word&more' under the endpoint-control key",
     "p@ss|word&more", EPCTRL_KEY, 0x31),
    ("kEpctrlCustomKeyProtectedText", "the protected text 'custom-secret' under the custom key text",
     "custom-secret", CUSTOM_KEY, 0x41),
]

with open("stored_secret_vectors.h", "w") as out:
    out.write("// Made by make_stored_secret_vectors.py from the container layout alone;\n"
              "// do not edit by hand.\n#pragma once\n\nnamespace stored_secret_vectors {\n\n")
    out.write('inline constexpr const char kCustomKeyText[] = "%s";\n' % CUSTOM_KEY)
    out.write('inline constexpr const char kLongProxyPassword[] = "%s";\n\n' % LONG_PROXY_PASSWORD)
    for name, what, plain, key, salt in VECTORS:
        out.write("// %s\ninline constexpr const char %s[] =\n    \"%s\";\n\n" % (what, name,
                                                                          stored_secret(plain, key, salt)))
    out.write("}  // namespace stored_secret_vectors\n")
