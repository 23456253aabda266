// Damaged module files and a module host to feed them to: the loader's
// random-damage test and its fuzz target share these. Plain C++, no test
// framework.
//
//   moddamage::Target t(bytes);        // a good module file
//   moddamage::Rig rig;                // one per process (one Host at a time)
//   auto o = rig.run(t.damaged(choose, 3), t.params());
//   // o.faults non-empty, or a crash or sanitizer report: a loader fault.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovra_host.h"

namespace moddamage {

// Source of the random choices a damage makes (any 64-bit values; a fuzz
// target draws them from its input).
using Choose = std::function<u64()>;

// A good module file and the places in it that damage aims at.
class Target {
public:
    explicit Target(std::vector<u8> good);
    ~Target();
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    // False when the file itself does not parse (nothing to damage).
    bool valid() const;
    const std::vector<u8> &good() const;
    // The parameters the file declares (its parmtype entries).
    const std::vector<std::string> &params() const;

    // A copy of the file with `edits` edits, each one of: a byte of its
    // tables (header, section table, symbols, relocations, strings,
    // records), a section's write, alloc or execute flag, a section's type,
    // a section's alignment, a relocation's target (another symbol, the
    // place another relocation patches, a place in a section of some kind of
    // memory: code, read-only or writable, lasting or init), a relocation's
    // offset or the section a relocation table patches, a parameter's
    // variable and a parameter name or a debug-message format made to point
    // at the same bytes (either one moved onto the other). Relocations of data
    // and records are chosen section by section, so that the few entries of
    // the records the host reads are chosen as often as a table's many. Now
    // and then the file is also cut short.
    std::vector<u8> damaged(const Choose &choose, int edits) const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

// What one file did in the rig.
struct Outcome {
    bool loaded = false;
    std::string refusal;              // the loader's message when refused
    std::vector<std::string> faults;  // what the host did wrong with the file
};

// A module host for damaged files. It runs no module code (damaged code may
// do anything); where the host would call init or exit, the address must
// lie in executable memory of the process at that moment, else that is a
// fault.
class Rig {
public:
    Rig();
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;
    kovra::Host &host();

    // Loads the file with each named parameter set; when it loads, sets and
    // reads every named parameter and every parameter its records name,
    // switches its debug messages on (by a part of their formats, so that
    // every format is read) and all of them off, and unloads it. None of
    // this may change a parameter name or a format.
    Outcome run(std::vector<u8> file, const std::vector<std::string> &params);

private:
    std::unique_ptr<kovra::Host> host_;
    std::vector<std::string> faults_;
};

// The texts the host reads up to their NUL after a load: the names of a
// loaded module's parameters, then its debug-message formats.
std::vector<std::string> read_texts(const kovra::LoadedModule &m);

// Whether addr lies in a mapping of this process that may be executed.
bool executable_address(const void *addr);

}  // namespace moddamage
