// The crash dump: an ELF core file written by the report thread itself, so its size follows
// coredump_level and it lands beside the text report instead of wherever the system puts cores.
// Level 1 holds the crashing thread's registers, the auxiliary vector and the list of mapped files
// (so a debugger places the program and its libraries) and the stack above its stack pointer (at
// most 1 MiB); level 2 and above add every readable private or writable mapping (the process's data and
// heaps), as a debugger needs them. Read-only file mappings stay out: they are in their files.
#include "zrlib/core/crash/KerDump.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t STACK_LIMIT = 1 << 20;
constexpr size_t PAGE = 4096;
constexpr uint64_t RESERVATION_SIZE = uint64_t(64) << 30;

struct Region {
  uint64_t start;
  uint64_t end;
  uint32_t flags;  // PF_R, PF_W, PF_X
};

// A mapped file, for the debugger to place the program and its libraries.
struct FileMapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  std::string path;
};

std::vector<FileMapping> FileMappings() {
  std::vector<FileMapping> out;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return out;
  char line[4096];
  while (fgets(line, sizeof line, maps)) {
    unsigned long start, end, offset, inode;
    int pathAt = 0;
    if (sscanf(line, "%lx-%lx %*s %lx %*s %lu %n", &start, &end, &offset, &inode, &pathAt) < 4) continue;
    if (!inode || !pathAt || line[pathAt] != '/') continue;
    std::string path = line + pathAt;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    out.push_back({start, end, offset, path});
  }
  fclose(maps);
  return out;
}

std::string ReadFile(const char* path) {
  std::string data;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, size_t(n));
  close(fd);
  return data;
}

// The mappings to include, from /proc/self/maps.
std::vector<Region> ChooseRegions(int level, uint64_t stackPointer) {
  std::vector<Region> out;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return out;
  char line[4096];
  while (fgets(line, sizeof line, maps)) {
    unsigned long start, end, inode;
    char perms[8] = {};
    int pathAt = 0;
    if (sscanf(line, "%lx-%lx %7s %*s %*s %lu %n", &start, &end, perms, &inode, &pathAt) < 4) continue;
    const char* path = pathAt ? line + pathAt : "";
    if (perms[0] != 'r' || !strncmp(path, "[vvar]", 6) || !strncmp(path, "[vsyscall]", 10)) continue;
    uint32_t flags = PF_R | (perms[1] == 'w' ? PF_W : 0) | (perms[2] == 'x' ? PF_X : 0);
    if (stackPointer >= start && stackPointer < end) {
      // The crashing stack: from the page of the stack pointer up, bounded.
      uint64_t from = stackPointer & ~uint64_t(PAGE - 1);
      if (level < 2) end = std::min<uint64_t>(end, from + STACK_LIMIT);
      if (level < 2) start = from;
      out.push_back({start, end, flags});
      continue;
    }
    if (level < 2) continue;
    // Address-space reservations of this size (sanitizer shadows) hold no data of the program.
    if (end - start > RESERVATION_SIZE) continue;
    bool anonymous = inode == 0;
    if (perms[1] == 'w' || (anonymous && perms[3] == 'p')) out.push_back({start, end, flags});
  }
  fclose(maps);
  return out;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Copies memory of this process into the file at its current offset. Pages that were never
// touched (not resident) are left as holes that read as zeros, so large reservations cost nothing;
// a page that cannot be read becomes zeros too (write reports EFAULT instead of faulting).
bool WriteMemory(int fd, uint64_t start, uint64_t end) {
  static const char zeros[PAGE] = {};
  constexpr size_t CHUNK = 256;
  unsigned char resident[CHUNK];
  for (uint64_t chunk = start; chunk < end; chunk += CHUNK * PAGE) {
    size_t pages = size_t(std::min<uint64_t>(CHUNK, (end - chunk + PAGE - 1) / PAGE));
    if (mincore(reinterpret_cast<void*>(chunk), pages * PAGE, resident) != 0)
      memset(resident, 1, sizeof resident);
    for (size_t i = 0; i < pages; ++i) {
      uint64_t at = chunk + i * PAGE;
      size_t size = size_t(std::min<uint64_t>(PAGE, end - at));
      if (!(resident[i] & 1)) {
        if (lseek(fd, off_t(size), SEEK_CUR) < 0) return false;
        continue;
      }
      // The raw system call: the memory is copied as it is, whatever a sanitizer thinks of it.
      ssize_t n = syscall(SYS_write, fd, reinterpret_cast<const void*>(at), size);
      if (n == ssize_t(size)) continue;
      if (n < 0 && errno != EFAULT) return false;
      if (!WriteAll(fd, zeros, n < 0 ? size : size - size_t(n))) return false;
    }
  }
  return true;
}

void AppendNote(std::vector<char>* notes, uint32_t type, const char* name, const void* desc, size_t size) {
  Elf64_Nhdr header{uint32_t(strlen(name) + 1), uint32_t(size), type};
  auto add = [&](const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    notes->insert(notes->end(), c, c + n);
    notes->resize((notes->size() + 3) & ~size_t(3));
  };
  add(&header, sizeof header);
  add(name, header.n_namesz);
  add(desc, size);
}

std::vector<char> Notes(const KerDumpThread& thread) {
  elf_prstatus status = {};
  status.pr_info.si_signo = thread.Signal;
  status.pr_cursig = short(thread.Signal);
  status.pr_pid = thread.ThreadId;
  status.pr_ppid = getppid();
  status.pr_pgrp = getpgrp();
  status.pr_sid = getsid(0);
#if defined(__x86_64__)
  const greg_t* g = thread.Context->uc_mcontext.gregs;
  user_regs_struct regs = {};
  regs.r15 = g[REG_R15], regs.r14 = g[REG_R14], regs.r13 = g[REG_R13], regs.r12 = g[REG_R12];
  regs.rbp = g[REG_RBP], regs.rbx = g[REG_RBX], regs.r11 = g[REG_R11], regs.r10 = g[REG_R10];
  regs.r9 = g[REG_R9], regs.r8 = g[REG_R8], regs.rax = g[REG_RAX], regs.rcx = g[REG_RCX];
  regs.rdx = g[REG_RDX], regs.rsi = g[REG_RSI], regs.rdi = g[REG_RDI], regs.orig_rax = ~0ull;
  regs.rip = g[REG_RIP], regs.eflags = g[REG_EFL], regs.rsp = g[REG_RSP];
  regs.cs = g[REG_CSGSFS] & 0xFFFF, regs.gs = (g[REG_CSGSFS] >> 16) & 0xFFFF;
  regs.fs = (g[REG_CSGSFS] >> 32) & 0xFFFF, regs.ss = (g[REG_CSGSFS] >> 48) & 0xFFFF;
  static_assert(sizeof regs == sizeof status.pr_reg);
  memcpy(&status.pr_reg, &regs, sizeof regs);
#endif
  std::vector<char> notes;
  AppendNote(&notes, NT_PRSTATUS, "CORE", &status, sizeof status);
  elf_prpsinfo info = {};
  info.pr_pid = getpid();
  info.pr_ppid = getppid();
  info.pr_uid = getuid();
  info.pr_gid = getgid();
  snprintf(info.pr_fname, sizeof info.pr_fname, "%s", thread.ProgramName);
  AppendNote(&notes, NT_PRPSINFO, "CORE", &info, sizeof info);
  std::string auxv = ReadFile("/proc/self/auxv");  // the program's entry: where it was loaded
  if (!auxv.empty()) AppendNote(&notes, NT_AUXV, "CORE", auxv.data(), auxv.size());
  std::vector<FileMapping> files = FileMappings();
  if (!files.empty()) {
    std::vector<uint64_t> words = {files.size(), PAGE};
    for (const FileMapping& f : files) words.insert(words.end(), {f.start, f.end, f.offset / PAGE});
    std::string table(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint64_t));
    for (const FileMapping& f : files) table.append(f.path.c_str(), f.path.size() + 1);
    AppendNote(&notes, NT_FILE, "CORE", table.data(), table.size());
  }
  return notes;
}

uint64_t StackPointer(const ucontext_t* context) {
#if defined(__x86_64__)
  return uint64_t(context->uc_mcontext.gregs[REG_RSP]);
#else
  (void)context;
  return 0;
#endif
}

}  // namespace

int KerDumpWrite(const char* path, int level, const KerDumpThread& thread) {
  if (level <= 0) return 0;
  std::vector<Region> regions = ChooseRegions(level, StackPointer(thread.Context));
  std::vector<char> notes = Notes(thread);

  Elf64_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
#if defined(__x86_64__)
  eh.e_machine = EM_X86_64;
#elif defined(__aarch64__)
  eh.e_machine = EM_AARCH64;
#endif
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = uint16_t(std::min<size_t>(regions.size() + 1, 0xFFFE));
  regions.resize(eh.e_phnum - 1u);

  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  uint64_t offset = sizeof eh + sizeof(Elf64_Phdr) * ph.size();
  ph[0].p_type = PT_NOTE;
  ph[0].p_offset = offset;
  ph[0].p_filesz = notes.size();
  offset = (offset + notes.size() + PAGE - 1) & ~uint64_t(PAGE - 1);
  for (size_t i = 0; i < regions.size(); ++i) {
    Elf64_Phdr& p = ph[i + 1];
    p.p_type = PT_LOAD;
    p.p_flags = regions[i].flags;
    p.p_offset = offset;
    p.p_vaddr = regions[i].start;
    p.p_filesz = p.p_memsz = regions[i].end - regions[i].start;
    p.p_align = PAGE;
    offset += p.p_filesz;
  }

  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return 0;
  fchmod(fd, S_IRUSR | S_IWUSR);
  bool ok = WriteAll(fd, &eh, sizeof eh) && WriteAll(fd, ph.data(), sizeof(Elf64_Phdr) * ph.size()) &&
            WriteAll(fd, notes.data(), notes.size());
  for (size_t i = 0; ok && i < regions.size(); ++i)
    ok = lseek(fd, off_t(ph[i + 1].p_offset), SEEK_SET) >= 0 &&
         WriteMemory(fd, regions[i].start, regions[i].end);
  ok = ok && ftruncate(fd, off_t(offset)) == 0;  // a hole at the end still counts
  close(fd);
  return ok ? 1 : 0;
}
