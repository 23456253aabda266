// Host timing of the boot-time inflate, for tools/bench-boot.sh.
//
//   vmk_bench_inflate PAYLOAD.gz [RUNS]
//
// Inflates the gzip member the way the image does (skip the member header,
// raw deflate with a 32 KiB window, all input at once, one flat output
// buffer of the size the trailer gives) RUNS times (default 5) and prints
// the fastest run, then the rate of the processor's time-stamp counter,
// measured against the monotonic clock:
//   inflate_seconds=<s> output_bytes=<n> tsc_hz=<hz>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <x86intrin.h>
#include <zlib.h>

namespace {

[[noreturn]] void die(const std::string &msg)
{
    std::fprintf(stderr, "vmk_bench_inflate: %s\n", msg.c_str());
    std::exit(1);
}

// Offset of the deflate data after the gzip member header (RFC 1952).
size_t deflate_start(const std::vector<unsigned char> &gz)
{
    if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8)
        die("not a gzip member");
    unsigned flags = gz[3];
    size_t pos = 10;
    auto need = [&](size_t n) {
        if (pos + n > gz.size())
            die("gzip header runs past the end");
    };
    if (flags & 4) { // FEXTRA
        need(2);
        pos += 2 + (gz[pos] | gz[pos + 1] << 8);
    }
    for (unsigned bit : {8u, 16u}) // FNAME, FCOMMENT
        if (flags & bit) {
            while (need(1), gz[pos] != 0)
                pos++;
            pos++;
        }
    if (flags & 2) // FHCRC
        pos += 2;
    need(0);
    return pos;
}

double tsc_hz()
{
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    uint64_t c0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t c1 = __rdtsc();
    auto t1 = clock::now();
    return double(c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        die("usage: vmk_bench_inflate PAYLOAD.gz [RUNS]");
    int runs = argc == 3 ? std::atoi(argv[2]) : 5;
    if (runs < 1)
        die("RUNS must be at least 1");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
        die(std::string("cannot read ") + argv[1]);
    std::vector<unsigned char> gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = deflate_start(gz);
    size_t isize = gz[gz.size() - 4] | gz[gz.size() - 3] << 8 | gz[gz.size() - 2] << 16 |
                   size_t(gz[gz.size() - 1]) << 24;
    std::vector<unsigned char> out(isize);

    double best = 1e30;
    for (int r = 0; r < runs; r++) {
        z_stream s{};
        if (inflateInit2(&s, -MAX_WBITS) != Z_OK)
            die("inflateInit2 failed");
        auto t0 = std::chrono::steady_clock::now();
        s.next_in = gz.data() + start;
        s.avail_in = unsigned(gz.size() - start);
        s.next_out = out.data();
        s.avail_out = unsigned(out.size());
        int rc = inflate(&s, Z_FINISH);
        auto t1 = std::chrono::steady_clock::now();
        inflateEnd(&s);
        if (rc != Z_STREAM_END || s.total_out != isize)
            die("the member does not inflate to its stated size");
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("inflate_seconds=%.6f output_bytes=%zu tsc_hz=%.0f\n", best, isize, tsc_hz());
    return 0;
}
