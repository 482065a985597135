/*
 * Reads the running executable's build ID from its note segments in memory, and its function
 * symbols from the ELF file on disk. Both are fetched on first use and kept for later calls. The
 * symbols are sorted by start address, so a lookup is a binary search followed by a range check,
 * and only the name found is demangled. Whatever cannot be read gives an empty ID or no symbol,
 * not an error.
 */
#include "platform/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace zib::platform {

namespace {

// dl_iterate_phdr stops at the first non-zero return, so this runs once; `out` is the string that
// receives the hex digits.
int read_own_build_id(dl_phdr_info* info, size_t, void* out) {
  auto& hex = *static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const char* name = at + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to 4 bytes: a size of 5 takes 8, a size of 4 stays 4.
      const char* desc = name + ((note->n_namesz + 3) & ~3u);
      if (desc + note->n_descsz > end) break;
      // The name size of 4 counts the terminating NUL, which memcmp compares too.
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        for (unsigned k = 0; k < note->n_descsz; ++k) {
          auto byte = static_cast<unsigned char>(desc[k]);
          hex.push_back("0123456789abcdef"[byte >> 4]);
          hex.push_back("0123456789abcdef"[byte & 0xF]);
        }
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // only the first entry, the executable, is looked at
}

struct FunctionSymbol {
  std::uintptr_t start, size;
  std::string name;
};

// All or nothing: pread may deliver less than asked, so it is repeated from where it stopped. An
// error or the end of the file before `size` bytes gives false.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The function symbols of the executable's symbol table (or of its dynamic one
// when the table was stripped), sorted by address.
std::vector<FunctionSymbol> load_function_symbols() {
  std::vector<FunctionSymbol> out;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  ElfW(Ehdr) eh{};
  std::vector<ElfW(Shdr)> sections;
  if (read_at(fd, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_shentsize == sizeof(ElfW(Shdr)) && eh.e_shnum > 0 && eh.e_shnum < 65280) {
    sections.resize(eh.e_shnum);
    if (!read_at(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr))))
      sections.clear();
  }
  for (unsigned wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const ElfW(Shdr) & sh : sections) {
      // sh_link is the index of the string table that holds this table's names, so it must be in
      // range before it is used below.
      if (sh.sh_type != wanted || sh.sh_link >= sections.size() || sh.sh_entsize == 0) continue;
      const ElfW(Shdr)& strings = sections[sh.sh_link];
      std::vector<ElfW(Sym)> symbols(sh.sh_size / sizeof(ElfW(Sym)));
      std::string names(strings.sh_size, '\0');
      if (!read_at(fd, sh.sh_offset, symbols.data(), symbols.size() * sizeof(ElfW(Sym))) ||
          !read_at(fd, strings.sh_offset, names.data(), names.size())) {
        continue;
      }
      for (const ElfW(Sym) & s : symbols) {
        // Imported functions have value 0, and a symbol of size 0 covers no address.
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_size == 0 ||
            s.st_name >= names.size()) {
          continue;
        }
        out.push_back({s.st_value, s.st_size, std::string(names.c_str() + s.st_name)});
      }
    }
    if (!out.empty()) break;
  }
  ::close(fd);
  // own_function_at needs this order for its binary search.
  std::sort(out.begin(), out.end(),
            [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.start < b.start; });
  return out;
}

// A name that is not a mangled C++ one, such as a C function's, comes back unchanged.
std::string demangled(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out = text;
  std::free(text);
  return out;
}

}  // namespace

std::string own_build_id() {
  static const std::string id = [] {
    std::string hex;
    ::dl_iterate_phdr(&read_own_build_id, &hex);
    return hex;
  }();
  return id;
}

std::optional<std::string> own_function_at(std::uintptr_t offset) {
  static std::once_flag loaded;
  static std::vector<FunctionSymbol> symbols;
  std::call_once(loaded, [] { symbols = load_function_symbols(); });
  // The executable is linked at address 0 (position-independent), so symbol
  // values are offsets from its load address.
  auto after =
      std::upper_bound(symbols.begin(), symbols.end(), offset,
                       [](std::uintptr_t v, const FunctionSymbol& s) { return v < s.start; });
  // The candidate is the last symbol starting at or before `offset`. With one function at 0x1000
  // of size 0x20 and the next at 0x1040, 0x1010 finds the first, while 0x1030 lies in the gap and
  // finds none.
  if (after == symbols.begin()) return std::nullopt;
  const FunctionSymbol& s = *std::prev(after);
  if (offset >= s.start + s.size) return std::nullopt;
  return demangled(s.name);
}

}  // namespace zib::platform
