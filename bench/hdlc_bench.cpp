// HDLC framing throughput beside AES-128-GCM on the same packet sizes.
//
// Framing runs on every tunnel packet in both directions, as does the
// cipher; the figure that matters is framing speed over cipher speed, so
// both are measured in the same run, interleaved, and the best of several
// rounds of each is kept (these machines are shared and noisy). The framing
// is measured as the engine runs it and, beside it, with the portable
// one-byte-at-a-time loops that processors without the vector path get.
//
//   hdlc_bench [--seconds S] [--rounds N]
//     S  time per measurement (default 0.2); N rounds (default 3)
// Exit status 1 only when a frame does not decode back to its packet.

#include "hdlc.h"
#include "hdlc_path.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;

constexpr size_t packet_sizes[] = {64, 576, 1400};
// Enough distinct packets that the branch predictor cannot learn them.
constexpr size_t packets_per_set = 64;

struct options {
    double seconds = 0.2;
    int rounds = 3;
};

enum class payload { random, worst };

const char *payload_name(payload p)
{
    return p == payload::random ? "random" : "worst";
}

std::vector<bytes> make_packets(size_t size, payload kind, std::mt19937 &rng)
{
    // Every byte of the worst case needs an escape: control characters,
    // the flag and the escape itself.
    static const unsigned char escaped[] = {0x7e, 0x7d, 0x00, 0x11, 0x13, 0x1f, 0x05, 0x1a};
    std::vector<bytes> set(packets_per_set, bytes(size));
    for (bytes &p : set)
        for (auto &b : p)
            b = kind == payload::random ? static_cast<unsigned char>(rng()) : escaped[rng() % sizeof escaped];
    return set;
}

// Runs one pass over the set (returning the payload bytes handled) until
// the time is up; returns MB/s (10^6 bytes per second).
template <typename Pass>
double measure(double seconds, Pass pass)
{
    const auto budget = std::chrono::duration<double>(seconds);
    size_t total = pass();  // warm-up, not counted
    total = 0;
    const auto start = clock_type::now();
    auto now = start;
    do {
        total += pass();
        now = clock_type::now();
    } while (now - start < budget);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    return static_cast<double>(total) / elapsed / 1e6;
}

// One TLS record's worth of work per packet: fresh IV, encrypt, tag.
class gcm_sealer {
public:
    gcm_sealer() : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free)
    {
        unsigned char key[16];
        for (unsigned i = 0; i < sizeof key; ++i)
            key[i] = static_cast<unsigned char>(i * 7 + 1);
        if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_gcm(), nullptr, key, iv_) != 1) {
            fprintf(stderr, "hdlc_bench: cannot set up AES-128-GCM\n");
            exit(2);
        }
    }

    size_t seal(const bytes &in, unsigned char *out)
    {
        ++iv_[11];
        int n = 0, fin = 0;
        unsigned char tag[16];
        EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_);
        EVP_EncryptUpdate(ctx_.get(), out, &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx_.get(), out + n, &fin);
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
        return in.size();
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx_;
    unsigned char iv_[12] = {};
};

struct row {
    size_t size;
    payload kind;
    double encode = 0, decode = 0, portable_encode = 0, portable_decode = 0, cipher = 0;
};

bool check_round_trip(const std::vector<bytes> &packets, const std::vector<bytes> &frames)
{
    bytes back(HDLC_ENCODED_MAX(packets.front().size()));
    for (size_t i = 0; i < packets.size(); ++i) {
        const int n = hdlc_decode(frames[i].data(), back.data(), frames[i].size());
        if (n != static_cast<int>(packets[i].size()) || !std::equal(packets[i].begin(), packets[i].end(), back.begin()))
            return false;
    }
    return true;
}

options parse_options(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            o.seconds = atof(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            o.rounds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--seconds S] [--rounds N]\n", argv[0]);
            exit(2);
        }
    }
    o.seconds = std::max(o.seconds, 0.001);
    o.rounds = std::max(o.rounds, 1);
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const options opt = parse_options(argc, argv);
    std::mt19937 rng(20261213);
    std::vector<row> rows;
    int status = 0;
    gcm_sealer gcm;
    const bool vector = hvc::hdlc::vector_path_available();

    for (size_t size : packet_sizes) {
        for (payload kind : {payload::random, payload::worst}) {
            const std::vector<bytes> packets = make_packets(size, kind, rng);
            std::vector<bytes> frames;
            for (const bytes &p : packets) {
                bytes f(HDLC_ENCODED_MAX(size));
                f.resize(static_cast<size_t>(hdlc_encode(p.data(), f.data(), size)));
                frames.push_back(std::move(f));
            }
            if (!check_round_trip(packets, frames)) {
                fprintf(stderr, "hdlc_bench: %zu-byte %s packets do not decode back\n", size, payload_name(kind));
                status = 1;
            }
            bytes out(HDLC_ENCODED_MAX(size) + 16);
            row r{size, kind};
            const auto encode_all = [&] {
                size_t n = 0;
                for (const bytes &p : packets) {
                    hdlc_encode(p.data(), out.data(), size);
                    n += size;
                }
                return n;
            };
            const auto decode_all = [&] {
                size_t n = 0;
                for (const bytes &f : frames)
                    n += static_cast<size_t>(std::max(0, hdlc_decode(f.data(), out.data(), f.size())));
                return n;
            };
            for (int round = 0; round < opt.rounds; ++round) {
                r.encode = std::max(r.encode, measure(opt.seconds, encode_all));
                r.decode = std::max(r.decode, measure(opt.seconds, decode_all));
                if (vector) {
                    hvc::hdlc::use_vector_path(false);
                    r.portable_encode = std::max(r.portable_encode, measure(opt.seconds, encode_all));
                    r.portable_decode = std::max(r.portable_decode, measure(opt.seconds, decode_all));
                    hvc::hdlc::use_vector_path(true);
                }
                // The cipher does not care what the bytes are: measure it
                // once per size, beside the random payloads.
                if (kind == payload::random)
                    r.cipher = std::max(r.cipher, measure(opt.seconds, [&] {
                        size_t n = 0;
                        for (const bytes &p : packets)
                            n += gcm.seal(p, out.data());
                        return n;
                    }));
            }
            if (kind == payload::worst)
                r.cipher = rows.back().cipher;
            rows.push_back(r);
        }
    }

    printf("HDLC framing (FCS included) beside AES-128-GCM (OpenSSL %s), MB/s of packet bytes,\n",
           OpenSSL_version(OPENSSL_VERSION_STRING));
    printf("best of %d rounds of %.2f s each; framing loops: %s\n\n", opt.rounds, opt.seconds,
           vector ? "vector (portable ones beside them)" : "portable (no vector path on this processor)");
    printf("%6s %-7s %8s %8s %10s %9s %9s %9s %9s\n", "bytes", "payload", "encode", "decode", "aes128gcm", "enc/aes",
           "dec/aes", "port.enc", "port.dec");
    for (const row &r : rows) {
        printf("%6zu %-7s %8.0f %8.0f %10.0f %9.2f %9.2f", r.size, payload_name(r.kind), r.encode, r.decode,
               r.cipher, r.encode / r.cipher, r.decode / r.cipher);
        if (vector)
            printf(" %9.0f %9.0f", r.portable_encode, r.portable_decode);
        printf("\n");
    }

    const auto goal = std::find_if(rows.begin(), rows.end(),
                                   [](const row &r) { return r.size == 1400 && r.kind == payload::random; });
    const bool met = goal->encode >= goal->cipher && goal->decode >= goal->cipher;
    printf("\ngoal: random 1400-byte encode and decode each >= AES-128-GCM (ratio >= 1.0): %s\n",
           met ? "met" : "missed");
    return status;
}
