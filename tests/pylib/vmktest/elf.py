"""Reads the symbol table and allocated sections of an ELF file (32 or 64 bit,
little-endian): enough for the image checks to find the link's addresses.
nm_symbols reads the same through the build's nm, for the build-time scripts
that are handed it."""
import struct
import subprocess


def nm_symbols(nm, path):
    """Name -> address of every symbol that NM lists with an address in PATH."""
    out = subprocess.run([nm, path], check=True, stdout=subprocess.PIPE, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols.setdefault(parts[2], int(parts[0], 16))
    return symbols


class Elf:
    def __init__(self, path):
        self.path = path
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b'\x7fELF':
            raise ValueError(path + ': not an ELF file')
        self.is64 = d[4] == 2
        if self.is64:
            (shoff,) = struct.unpack_from('<Q', d, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 0x3a)
        else:
            (shoff,) = struct.unpack_from('<I', d, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 0x2e)
        self.sections = []
        for i in range(shnum):
            p = shoff + i * shentsize
            if self.is64:
                name, typ, flags, addr, off, size, link, info = struct.unpack_from('<IIQQQQII', d, p)
            else:
                name, typ, flags, addr, off, size, link, info = struct.unpack_from('<IIIIIIII', d, p)
            self.sections.append(dict(name=name, type=typ, flags=flags, addr=addr,
                                      offset=off, size=size, link=link, info=info))
        names = self.sections[shstrndx]
        for s in self.sections:
            s['name'] = self._str(names['offset'], s['name'])
        self.symbols = {}
        for s in self.sections:
            if s['type'] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[s['link']]
            esz = 24 if self.is64 else 16
            for off in range(s['offset'], s['offset'] + s['size'], esz):
                if self.is64:
                    name, info, _, shndx, value, size = struct.unpack_from('<IBBHQQ', d, off)
                else:
                    name, value, size, info, _, shndx = struct.unpack_from('<IIIBBH', d, off)
                n = self._str(strtab['offset'], name)
                if not n or shndx == 0:
                    continue
                if n not in self.symbols or (info >> 4) != 0:
                    self.symbols[n] = value

    def _str(self, base, idx):
        end = self.data.index(b'\0', base + idx)
        return self.data[base + idx:end].decode()

    def sym(self, name):
        if name not in self.symbols:
            raise KeyError('%s: symbol %s not defined' % (self.path, name))
        return self.symbols[name]

    def section(self, name):
        for s in self.sections:
            if s['name'] == name:
                return s
        return None

    def bytes_at(self, addr, length):
        """The bytes at a link address as the image file lays them out: from
        the stored allocated sections, gaps between them zero."""
        out = bytearray(length)
        found = False
        for s in self.sections:
            if not (s['flags'] & 2) or s['type'] == 8:
                continue
            lo, hi = max(addr, s['addr']), min(addr + length, s['addr'] + s['size'])
            if lo < hi:
                found = True
                o = s['offset'] + lo - s['addr']
                out[lo - addr:hi - addr] = self.data[o:o + hi - lo]
        if not found:
            raise KeyError('%s: no stored bytes at 0x%x' % (self.path, addr))
        return bytes(out)
