// decompress_and_load on a large payload, against plain inflate of the same
// deflate stream into a flat buffer and a memcpy of the output size; beside
// it, the same content compressed by zlib at level 9 and by the packager,
// with the size and the inflate time of each stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "heap.h"
#include "payload.h"
#include "payload_builder.h"
#include "payload_pack.h"

extern "C" {
#include "zlib.h"
}

namespace {

// Builds one payload, times four ways of producing its output bytes and prints how they compare.
// bench_payload() makes both compressed streams and the output buffers on its first call and sets
// the payload_ globals for decompress_and_load, so it has to run before that function. The
// benchmarks then share this one object, and each iteration overwrites the same buffers.
// RatioReporter collects the times by benchmark name while they run, and main turns them into
// rates and ratios.
struct Payload {
    std::string source;
    std::vector<u8> gz;     // the packager's member
    std::vector<u8> gz_zlib9; // zlib at level 9 (memory level 9)
    u32 output_size = 0;
    std::vector<u8> out;  // output room of decompress_and_load
    std::vector<u8> flat; // output of plain inflate and memcpy
};

// Tens of MiB in three load segments, mixing text-like (skewed bytes),
// repetitive and random runs, with a quarter of a million relocations.
std::vector<u8> generated_payload()
{
    TestImage img;
    // 16, 8 and 6 MiB. Each size must stay a multiple of 0x10000, because the loop below writes
    // whole runs of that length and would otherwise pass the end of the segment.
    const u64 sizes[3] = {0x1000000, 0x800000, 0x600000};
    u64 paddr = PAYLOAD_PHYS_BASE, offset = 0x200000;
    u32 seed = 7;
    for (u64 size : sizes) {
        TestSegment s;
        s.offset = offset;
        s.paddr = paddr;
        s.data.resize(size);
        for (u64 at = 0; at < size; at += 0x10000) {
            u8 *run = s.data.data() + at;
            // The seed picks the kind of run and also varies the random bytes. Starting at 7, the
            // remainders go 3, 0, 1, 2, so two runs in every four are of the compressible kind.
            switch (seed++ % 4) {
            case 0: // random
                fill_random(run, 0x10000, seed);
                break;
            case 1: // repetitive
                for (int i = 0; i < 0x10000; i++)
                    run[i] = u8("kernel proper "[i % 14]);
                break;
            default: // compressible: few distinct bytes
                fill_random(run, 0x10000, seed);
                for (int i = 0; i < 0x10000; i++)
                    run[i] = u8(" etaoinsh\n"[run[i] % 10]);
            }
        }
        // Both advance by the same amount, so the segments lie back to back in memory as well as
        // in the file, and span below is simply the sum of the sizes.
        paddr += size;
        offset += size;
        img.segments.push_back(std::move(s));
    }
    u64 span = paddr - PAYLOAD_PHYS_BASE;
    // The bound keeps the whole 8-byte field inside the image; the 4-byte kinds below do the same
    // with their own width.
    for (u64 off = 0x40; off + 8 < span; off += 0x120)
        img.relocs.r64.push_back(reloc_entry(off));
    for (u64 off = 0x84; off + 4 < span; off += 0x400)
        img.relocs.inverse32.push_back(reloc_entry(off));
    for (u64 off = 0x10; off + 4 < span; off += 0x200)
        img.relocs.r32.push_back(reloc_entry(off));
    return build_payload(img);
}

Payload &bench_payload()
{
    static Payload p = [] {
        Payload p;
        std::ifstream f(VMK_PAYLOAD_LARGE_CONTENT, std::ios::binary);
        std::vector<u8> content;
        if (f) {
            p.source = VMK_PAYLOAD_LARGE_CONTENT;
            content.assign(std::istreambuf_iterator<char>(f), {});
        } else {
            p.source = "generated payload (no " VMK_PAYLOAD_LARGE_CONTENT ")";
            content = generated_payload();
        }
        p.gz = payload::gzip_member(content);
        p.gz_zlib9 = gzip_member(content, GzipOptions{"", false, 9});
        // A gzip member ends with its uncompressed length modulo 2^32, stored little-endian, so
        // this direct copy needs a little-endian host.
        std::memcpy(&p.output_size, p.gz.data() + p.gz.size() - 4, 4);
        // Filling the buffers here touches their pages, so the first timed iteration does not pay
        // for that.
        p.out.assign(size_t(p.output_size) + 0x200000, 0);
        p.flat.assign(p.output_size, 0);
        // The pointer stays good after the return: moving a vector hands over its heap buffer, and
        // the static object is never resized.
        payload_data = p.gz.data();
        payload_input_size = u32(p.gz.size());
        payload_output_size = p.output_size;
        payload_bss_offset = p.output_size;
        return p;
    }();
    return p;
}

// Exits at once, so a failed run cannot end up as a timing.
void fail(const char *msg)
{
    std::fprintf(stderr, "bench_unpack: %s\n", msg);
    std::exit(1);
}

void BM_decompress_and_load(benchmark::State &state)
{
    Payload &p = bench_payload();
    for (auto _ : state) {
        u64 r = decompress_and_load(p.out.data(), PAYLOAD_PHYS_BASE + 0x2000000, fail);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * p.output_size);
}

voidpf host_alloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void host_free(voidpf, voidpf ptr) { std::free(ptr); }

// Set-up and release of the zlib state are inside the timed loop, so their cost counts as part of
// the inflate time.
void inflate_flat(benchmark::State &state, const std::vector<u8> &gz)
{
    Payload &p = bench_payload();
    for (auto _ : state) {
        z_stream zs{};
        zs.zalloc = host_alloc;
        zs.zfree = host_free;
        // The fixed gzip header takes 10 bytes; the deflate data starts right there only if the
        // header has no optional fields.
        zs.next_in = const_cast<u8 *>(gz.data()) + 10;
        zs.avail_in = uInt(gz.size() - 10);
        zs.next_out = p.flat.data();
        zs.avail_out = uInt(p.flat.size());
        // Negative window bits select raw deflate, so zlib checks neither header nor trailer
        // checksum. A single call must reach the end of the stream, which works because p.flat
        // holds the full output.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK || inflate(&zs, Z_NO_FLUSH) != Z_STREAM_END)
            fail("inflate failed");
        inflateEnd(&zs);
        benchmark::DoNotOptimize(p.flat.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * p.output_size);
}

void BM_inflate(benchmark::State &state) { inflate_flat(state, bench_payload().gz); }
void BM_inflate_zlib9(benchmark::State &state) { inflate_flat(state, bench_payload().gz_zlib9); }

void BM_memcpy(benchmark::State &state)
{
    Payload &p = bench_payload();
    for (auto _ : state) {
        std::memcpy(p.flat.data(), p.out.data(), p.output_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * p.output_size);
}

// The minimum time becomes part of the reported name, as in "BM_inflate/min_time:1.000", which is
// why the reporter cuts at the slash. The millisecond unit also fixes the unit of the times main
// reads.
BENCHMARK(BM_decompress_and_load)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_inflate)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_inflate_zlib9)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Hands every report on to the library's display reporter (the one its
// --benchmark_format, --benchmark_color and --benchmark_counters_tabular ask
// for) and keeps each benchmark's time per iteration in milliseconds: the
// median when repetitions give one, else the fastest run.
class SummaryReporter : public benchmark::BenchmarkReporter {
public:
    explicit SummaryReporter(benchmark::BenchmarkReporter *display) : display_(display) {}

    // Milliseconds per iteration, or a negative value when it did not run.
    double ms(const std::string &name) const
    {
        auto m = median_.find(name);
        if (m != median_.end())
            return m->second;
        auto f = fastest_.find(name);
        return f != fastest_.end() ? f->second : -1.0;
    }

    bool ReportContext(const Context &c) override { return display_->ReportContext(c); }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        display_->ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations <= 0)
                continue;
            const std::string &name = r.run_name.function_name;
            const double ms = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median" && r.aggregate_unit == benchmark::kTime)
                    median_[name] = ms;
            } else if (!fastest_.count(name) || ms < fastest_[name]) {
                fastest_[name] = ms;
            }
        }
    }
    void Finalize() override { display_->Finalize(); }

private:
    benchmark::BenchmarkReporter *display_;
    std::map<std::string, double> median_, fastest_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::BenchmarkReporter *display = benchmark::CreateDefaultDisplayReporter();
    // In json or csv, stdout holds that format alone and the summary goes to
    // stderr.
    std::FILE *out = dynamic_cast<benchmark::ConsoleReporter *>(display) ? stdout : stderr;

    Payload &p = bench_payload();
    std::fprintf(out, "payload: %s\n  %u bytes inflated; compressed by the packager %zu bytes, by zlib at "
                 "level 9 %zu bytes\n",
                 p.source.c_str(), p.output_size, p.gz.size(), p.gz_zlib9.size());
    std::fflush(out);
    SummaryReporter rep(display);
    if (benchmark::RunSpecifiedBenchmarks(&rep) == 0) {
        benchmark::Shutdown();
        return 0;
    }
    const double load = rep.ms("BM_decompress_and_load"), inf = rep.ms("BM_inflate"), cpy = rep.ms("BM_memcpy");
    const double inf9 = rep.ms("BM_inflate_zlib9");
    if (load < 0 && inf < 0 && cpy < 0 && inf9 < 0) { // listed, or nothing matched the filter
        benchmark::Shutdown();
        return 0;
    }
    auto rate = [&p, out](const char *label, double ms) {
        if (ms > 0)
            std::fprintf(out, "%-19s %8.1f MB/s\n", label, p.output_size / (ms / 1e3) / 1e6);
        else
            std::fprintf(out, "%-19s      not run\n", label);
    };
    auto time = [out](const char *label, size_t bytes, double ms) {
        if (ms > 0)
            std::fprintf(out, "%-13s %10zu  %8.1f ms\n", label, bytes, ms);
        else
            std::fprintf(out, "%-13s %10zu   not run\n", label, bytes);
    };
    std::fprintf(out, "\n");
    rate("decompress_and_load", load);
    rate("inflate alone", inf);
    rate("memcpy", cpy);
    if (load > 0 && inf > 0) {
        double ratio = load / inf;
        std::fprintf(out, "decompress_and_load / inflate = %.3f (%+.1f%%, target within +5%%)\n", ratio,
                     (ratio - 1) * 100);
    }
    if (inf > 0 && cpy > 0)
        std::fprintf(out, "inflate / memcpy = %.1f\n", inf / cpy);
    std::fprintf(out, "\nstream           bytes       inflate\n");
    time("zlib level 9", p.gz_zlib9.size(), inf9);
    time("packager", p.gz.size(), inf);
    if (inf9 > 0 && inf > 0)
        std::fprintf(out, "packager / zlib level 9: size %+.1f%%, inflate time %+.1f%%\n",
                     (double(p.gz.size()) / double(p.gz_zlib9.size()) - 1) * 100, (inf / inf9 - 1) * 100);
    benchmark::Shutdown();
    return 0;
}
