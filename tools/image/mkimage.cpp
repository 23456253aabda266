// vmk_mkimage: builds the image file vmkovra from its two links.
//
//   vmk_mkimage build --setup SETUP.elf --pm PM.elf --constants payload_constants.h --out FILE
//   vmk_mkimage check PM.elf
//
// "build" checks the protected-mode link, lays out the setup region (padded
// to whole pages) and the protected-mode part's stored bytes, fills every
// header field that depends on the link (setup header, PE header and section
// table, .compat entry), derives init_size from the payload, and writes the
// file with its CRC in the last four bytes. The output appears only when
// everything succeeded. "check" runs only the link check.

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "elf_file.h"
#include "link_check.h"

namespace {

struct build_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t SECTOR = 512;
constexpr uint64_t PE_FILE_ALIGN = 0x200;
constexpr uint32_t COMPAT_TABLE = 0x4000;
constexpr uint32_t SETUP_HEADER_END = 0x26c;
// Room kept beyond the measured in-place excess: zlib reads its input a few
// bytes ahead and writes matches of up to 258 bytes at once.
constexpr uint64_t INPLACE_MARGIN = 0x10000;

std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void put(std::vector<uint8_t> &b, uint64_t off, unsigned width, uint64_t v, const char *what)
{
    if (off + width > b.size())
        throw build_error(std::string("field ") + what + " lies outside the file");
    for (unsigned i = 0; i < width; i++) {
        if (b[off + i] != 0)
            throw build_error(std::string("field ") + what + " at " + hex(off) +
                              " is not a build value (the header already holds a value there)");
    }
    if (width < 8 && (v >> (8 * width)) != 0)
        throw build_error(std::string("value ") + hex(v) + " does not fit field " + what);
    for (unsigned i = 0; i < width; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}

uint64_t get(const std::vector<uint8_t> &b, uint64_t off, unsigned width)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= uint64_t(b.at(off + i)) << (8 * i);
    return v;
}

std::map<std::string, uint64_t> read_constants(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw build_error(path + ": cannot open the payload constants");
    std::map<std::string, uint64_t> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string def, name, value;
        if (!(ls >> def >> name >> value) || def != "#define")
            continue;
        // Accept plain numbers, in parentheses or not, with an optional
        // u/U/l/L suffix.
        if (value.size() >= 2 && value.front() == '(' && value.back() == ')')
            value = value.substr(1, value.size() - 2);
        while (!value.empty() && std::strchr("uUlL", value.back()))
            value.pop_back();
        errno = 0;
        char *end = nullptr;
        unsigned long long v = std::strtoull(value.c_str(), &end, 0);
        if (errno || end == value.c_str() || *end != 0)
            continue;
        out[name] = v;
    }
    return out;
}

uint64_t constant(const std::map<std::string, uint64_t> &c, const char *name, const std::string &path)
{
    auto it = c.find(name);
    if (it == c.end())
        throw build_error(path + ": " + name + " is not defined");
    return it->second;
}

void check_link(const elf::file &pm)
{
    auto errs = check_protected_mode_link(pm);
    if (errs.empty())
        return;
    for (const auto &e : errs)
        std::fprintf(stderr, "%s: %s\n", pm.path.c_str(), e.c_str());
    throw build_error("the protected-mode link breaks the image's rules (" +
                      std::to_string(errs.size()) + " problems)");
}

void write_atomically(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw build_error(tmp + ": cannot create");
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            throw build_error(tmp + ": write failed");
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw build_error(path + ": cannot replace: " + std::strerror(errno));
    }
}

struct layout {
    // setup region
    uint64_t setup_size, compat, setup_end, kernel_version;
    // protected-mode part, offsets from _head
    uint64_t data, edata, image_end, bss_start, pgtable_area, text;
    uint64_t payload, payload_end, kernel_info, efi_entry, pe32_entry, handover32;
    uint64_t init_size;
};

std::vector<uint8_t> build(const std::string &setup_path, const std::string &pm_path,
                           const std::string &constants_path)
{
    elf::file setup = elf::load(setup_path);
    elf::file pm = elf::load(pm_path);
    if (setup.is64 || setup.machine != 3)
        throw build_error(setup_path + ": the setup link must be a 32-bit x86 ELF file");
    check_link(pm);
    auto consts = read_constants(constants_path);

    layout l{};
    // Setup region: loaded bytes up to _setup_file_end, padded to whole
    // pages so that the protected-mode part starts on a PE section
    // boundary (file offsets equal virtual addresses in the PE face).
    uint64_t setup_file_end = setup.sym("_setup_file_end");
    l.compat = setup.sym("pe_compat_table");
    l.setup_end = setup.sym("_setup_end");
    l.kernel_version = setup.sym("kernel_version_text");
    if (l.compat != COMPAT_TABLE)
        throw build_error("the .compat table is at " + hex(l.compat) + ", not at 0x4000");
    if (setup.sym("hdr_end") != SETUP_HEADER_END)
        throw build_error("the setup header does not end at 0x26c");
    l.setup_size = round_up(std::max<uint64_t>(setup_file_end, l.compat + 1), PAGE);
    std::vector<uint8_t> setup_bytes = setup.flatten(setup_file_end);
    setup_bytes.resize(l.setup_size, 0);
    const uint64_t setup_sects = l.setup_size / SECTOR - 1;
    if (setup_sects > 0xff)
        throw build_error("the setup region is too large for setup_sects");

    // Protected-mode part.
    if (pm.sym("_head") != 0)
        throw build_error("_head is not at the start of the protected-mode link");
    if (pm.sym("head_entry64") != 0x200)
        throw build_error("head_entry64 is not at _head + 0x200");
    l.data = pm.sym("_data");
    l.edata = pm.sym("_edata");
    l.image_end = pm.sym("_image_end");
    l.bss_start = pm.sym("_bss_start");
    l.pgtable_area = pm.sym("pgtable_area");
    l.text = pm.sym("_text");
    l.payload = pm.sym("payload_data");
    l.payload_end = pm.sym("payload_data_end");
    l.kernel_info = pm.sym("kernel_info");
    l.efi_entry = pm.sym("efi_image_entry");
    l.pe32_entry = pm.sym("pe32_entry");
    l.handover32 = pm.sym("handover32_entry");
    if (l.data % PAGE || l.pgtable_area % PAGE || l.image_end % PAGE || l.edata % PE_FILE_ALIGN)
        throw build_error("the protected-mode link is not aligned as the PE face needs");
    if (pm.sym("image_file_crc") != l.edata - 4)
        throw build_error("the checksum slot is not the last word of the stored data");
    if (l.bss_start != l.edata)
        throw build_error("the zero-initialised data does not follow the stored data");
    if (!(l.payload < l.payload_end && l.payload_end <= l.text && l.text <= l.data))
        throw build_error("the payload, code and data are out of order");
    std::vector<uint8_t> pm_bytes = pm.flatten(l.edata);

    // Payload: one gzip member whose sizes agree with the constants.
    const uint64_t payload_length = l.payload_end - l.payload;
    const uint64_t input_size = constant(consts, "PAYLOAD_INPUT_SIZE", constants_path);
    const uint64_t output_size = constant(consts, "PAYLOAD_OUTPUT_SIZE", constants_path);
    const uint64_t mem_size = constant(consts, "PAYLOAD_MEM_SIZE", constants_path);
    const uint64_t text_size = constant(consts, "PAYLOAD_TEXT_SIZE", constants_path);
    const uint64_t excess = constant(consts, "PAYLOAD_INPLACE_EXCESS", constants_path);
    if (payload_length < 18 || pm_bytes[l.payload] != 0x1f || pm_bytes[l.payload + 1] != 0x8b ||
        pm_bytes[l.payload + 2] != 8)
        throw build_error("the payload is not a gzip member");
    if (payload_length != input_size)
        throw build_error("the payload holds " + std::to_string(payload_length) +
                          " bytes, PAYLOAD_INPUT_SIZE says " + std::to_string(input_size));
    if (get(pm_bytes, l.payload_end - 4, 4) != output_size)
        throw build_error("the payload's ISIZE differs from PAYLOAD_OUTPUT_SIZE");

    if (input_size > 0xffffffffu || output_size > 0xffffffffu)
        throw build_error("the payload sizes do not fit 32 bits");
    put(pm_bytes, pm.sym("payload_mem_size"), 8, mem_size, "payload_mem_size");
    put(pm_bytes, pm.sym("payload_text_size"), 8, text_size, "payload_text_size");
    put(pm_bytes, pm.sym("payload_input_size"), 4, input_size, "payload_input_size");
    put(pm_bytes, pm.sym("payload_output_size"), 4, output_size, "payload_output_size");

    // init_size: the window from the output address that the unpacking
    // needs, with the image moved to its top (S = _image_end - _head):
    //  1. the inflater's output may run ahead of its input by at most
    //     init_size - S + payload_offset;
    //  2. the decompressed payload ends below the moved code;
    //  3. the kernel proper's memory span ends below the moved page tables.
    const uint64_t S = l.image_end;
    const uint64_t need1 = S - l.payload + excess + INPLACE_MARGIN;
    const uint64_t need2 = S + output_size - l.text;
    const uint64_t need3 = S + mem_size - l.pgtable_area;
    l.init_size = round_up(std::max({S, need1, need2, need3}), PAGE);
    if (l.init_size > 0xffffffffu)
        throw build_error("init_size does not fit 32 bits");

    // Setup header.
    std::vector<uint8_t> &h = setup_bytes;
    if (get(h, 0x1fe, 2) != 0xaa55 || std::memcmp(&h[0x202], "HdrS", 4) != 0)
        throw build_error("the setup link does not carry the setup header");
    const uint64_t heap_end_ptr = l.setup_end + 0x200;
    put(h, 0x1f1, 1, setup_sects, "setup_sects");
    put(h, 0x1f4, 4, l.edata / 16, "syssize");
    put(h, 0x20e, 2, l.kernel_version - 0x200, "kernel_version");
    put(h, 0x224, 2, heap_end_ptr, "heap_end_ptr");
    put(h, 0x248, 4, l.payload, "payload_offset");
    put(h, 0x24c, 4, payload_length, "payload_length");
    put(h, 0x260, 4, l.init_size, "init_size");
    put(h, 0x264, 4, l.handover32, "handover_offset");
    put(h, 0x268, 4, l.kernel_info, "kernel_info_offset");

    // PE face: file offsets are virtual addresses; the protected-mode part
    // starts at setup_size.
    const uint64_t base = l.setup_size;
    put(h, 0x5c, 4, l.data, "SizeOfCode");
    put(h, 0x60, 4, l.image_end - l.data, "SizeOfInitializedData");
    put(h, 0x68, 4, base + l.efi_entry, "AddressOfEntryPoint");
    put(h, 0x6c, 4, base, "BaseOfCode");
    put(h, 0x90, 4, base + l.image_end, "SizeOfImage");
    struct pe_section {
        const char *name;
        uint64_t vsize, vaddr, raw_size, raw_ptr;
    } secs[4] = {
        {".setup", l.compat - PAGE, PAGE, l.compat - PAGE, PAGE},
        {".compat", base - l.compat, l.compat, base - l.compat, l.compat},
        {".text", l.data, base, l.data, base},
        {".data", l.image_end - l.data, base + l.data, l.edata - l.data, base + l.data},
    };
    for (int i = 0; i < 4; i++) {
        const uint64_t e = 0xf8 + 40 * i;
        if (std::strncmp(reinterpret_cast<const char *>(&h[e]), secs[i].name, 8) != 0)
            throw build_error(std::string("PE section ") + secs[i].name + " is not in its slot");
        put(h, e + 8, 4, secs[i].vsize, "VirtualSize");
        put(h, e + 12, 4, secs[i].vaddr, "VirtualAddress");
        put(h, e + 16, 4, secs[i].raw_size, "SizeOfRawData");
        put(h, e + 20, 4, secs[i].raw_ptr, "PointerToRawData");
    }
    put(h, l.compat + 4, 4, base + l.pe32_entry, ".compat entry point");

    std::vector<uint8_t> image = setup_bytes;
    image.insert(image.end(), pm_bytes.begin(), pm_bytes.end());
    // CRC-32 of everything before the last word, without its final
    // inversion: the CRC-32 of the whole file is then 0xffffffff.
    uLong crc = crc32(0L, image.data(), uInt(image.size() - 4));
    uint32_t stored = uint32_t(crc) ^ 0xffffffffu;
    for (int i = 0; i < 4; i++)
        image[image.size() - 4 + i] = uint8_t(stored >> (8 * i));
    if (crc32(0L, image.data(), uInt(image.size())) != 0xffffffffu)
        throw build_error("internal error: the file checksum does not verify");
    return image;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: vmk_mkimage build --setup SETUP.elf --pm PM.elf "
                 "--constants payload_constants.h --out FILE\n"
                 "       vmk_mkimage check PM.elf\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    try {
        if (cmd == "check") {
            if (argc != 3)
                return usage();
            elf::file pm = elf::load(argv[2]);
            check_link(pm);
            return 0;
        }
        if (cmd != "build")
            return usage();
        std::map<std::string, std::string> opt;
        for (int i = 2; i < argc; i++) {
            std::string a = argv[i];
            if (a.rfind("--", 0) != 0 || i + 1 >= argc)
                return usage();
            opt[a.substr(2)] = argv[++i];
        }
        for (const char *k : {"setup", "pm", "constants", "out"})
            if (!opt.count(k))
                return usage();
        // A failed build leaves no image behind, not even an older one.
        std::remove(opt["out"].c_str());
        std::vector<uint8_t> image = build(opt["setup"], opt["pm"], opt["constants"]);
        write_atomically(opt["out"], image);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vmk_mkimage: %s\n", e.what());
        return 1;
    }
}
