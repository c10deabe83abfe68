// The ini store: sections and keys in creation order, looked up linearly, created on
// first use under the store lock, freed with their last reference once removed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/ini/KerIni.h"

namespace {

// A spin lock on one key's value. It is not recursive, and where both locks are needed the store
// lock comes first, so code under this guard must not take the store lock.
struct ValueGuard {
  explicit ValueGuard(KerIniKey* key) : key_(key) {
    while (key_->ValueFlag.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~ValueGuard() { key_->ValueFlag.clear(std::memory_order_release); }
  KerIniKey* key_;
};

// Call with neither the store lock nor a value flag held: the callback may save, and formatting
// takes both. Changed is set before the callback because a save does nothing while it is zero.
void NoteChange(KerIni* store) {
  store->Changed = 1;
  // The pointer is loaded once, so a callback cleared meanwhile cannot become a null call between
  // test and use.
  if (KerIniChangeCallback callback = store->ChangeCallback.load()) callback(store->ChangeArg);
}

void FreeKey(KerIniKey* key) {
  free(key->Name);
  free(key->Value);
  delete key;
}

void FreeSection(KerIniSection* section) {
  for (KerIniKey* key : section->Keys) FreeKey(key);
  free(section->Name);
  delete section;
}

// Store lock held.
KerIniSection* FindSection(KerIni* store, const char* name) {
  for (KerIniSection* s : store->Sections)
    if (!s->Removed && strcmp(s->Name, name) == 0) return s;
  return nullptr;
}

// Skips removed keys that are still referenced, so a new key of the same name can stand beside the
// old one in the list.
KerIniKey* FindKey(KerIniSection* section, const char* name) {
  for (KerIniKey* k : section->Keys)
    if (!k->Removed && strcmp(k->Name, name) == 0) return k;
  return nullptr;
}

int SaveToPath(KerIni* store) {
  return KerIniFileWrite(store, store->Path);
}

}  // namespace

char* KerStrDup(const char* text) {
  return text ? strdup(text) : nullptr;
}

// Clears the section list without freeing what it pointed to, so a store already in use needs
// KerIniFree first.
void KerIniInit(KerIni* store) {
  store->Sections.clear();
  store->ChangeCallback = nullptr;
  store->ChangeArg = nullptr;
  store->Changed = 0;
  store->ReadOnly = 0;
  store->Checksum = 0;
  store->Loaded = 0;
  store->WriterHandle = 0;
  store->Path = nullptr;
  store->SaveCallback = nullptr;
}

// Frees sections and keys whatever their reference counts, so no acquired pointer may be used or
// released afterwards.
void KerIniFree(KerIni* store) {
  std::lock_guard<std::mutex> lock(store->Lock);
  for (KerIniSection* s : store->Sections) FreeSection(s);
  store->Sections.clear();
  free(store->Path);
  store->Path = nullptr;
}

void KerIniSetPath(KerIni* store, const char* path) {
  free(store->Path);
  store->Path = KerStrDup(path);
  store->SaveCallback = SaveToPath;
  store->ChangeArg = store;
}

// The count starts at 1 for the caller. Dropping to zero does not free a section by itself; it
// stays listed until it is also marked removed.
KerIniSection* KerIniSectionAcquire(KerIni* store, const char* name) {
  std::lock_guard<std::mutex> lock(store->Lock);
  KerIniSection* section = FindSection(store, name);
  if (section) {
    section->RefCount++;
    return section;
  }
  section = new KerIniSection{KerStrDup(name), store, {}, 1, 0};
  store->Sections.push_back(section);
  return section;
}

// Each key handle also holds a reference to the section. For a new key in a section just acquired,
// the section count goes from 1 to 3: one for the caller's section handle, one for the key handle,
// one for the key itself. After both releases the key's own reference remains.
KerIniKey* KerIniKeyAcquire(KerIniSection* section, const char* name) {
  std::lock_guard<std::mutex> lock(section->Store->Lock);
  section->RefCount++;
  KerIniKey* key = FindKey(section, name);
  if (key) {
    key->RefCount++;
    return key;
  }
  key = new KerIniKey{KerStrDup(name), nullptr, section, 1, 0, {}};
  key->ValueFlag.clear();
  section->RefCount++;  // held by the key for its lifetime
  section->Keys.push_back(key);
  return key;
}

void KerIniSectionRelease(KerIniSection* section) {
  KerIni* store = section->Store;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(store->Lock);
    // Each listed key holds a section reference, so a count of zero means that no keys are left.
    if (--section->RefCount == 0 && section->Removed) {
      std::erase(store->Sections, section);
      FreeSection(section);
      freed = true;
    }
  }
  if (freed) NoteChange(store);
}

void KerIniKeyRelease(KerIniKey* key) {
  // Section and store are read first because the key may be freed below.
  KerIniSection* section = key->Section;
  KerIni* store = section->Store;
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(store->Lock);
    if (--key->RefCount == 0 && key->Removed) {
      std::erase(section->Keys, key);
      FreeKey(key);
      // Cannot bring the count to zero, since the reference taken with the key handle is still
      // held. KerIniSectionRelease drops that one last, and may free the section.
      section->RefCount--;  // the key's own reference
      freed = true;
    }
  }
  if (freed) NoteChange(store);
  KerIniSectionRelease(section);
}

// Only sets the mark. The change notice comes from KerIniKeyRelease when the last reference goes,
// so the caller must hold a reference and release it afterwards.
void KerIniKeyRemove(KerIniKey* key) {
  std::lock_guard<std::mutex> lock(key->Section->Store->Lock);
  key->Removed = 1;
}

void KerIniSectionRemove(KerIniSection* section) {
  std::lock_guard<std::mutex> lock(section->Store->Lock);
  section->Removed = 1;
}

char* KerIniGet(KerIni* store, const char* section, const char* key, const char* defaultValue) {
  // A read-only store never gains sections or keys: a missing key just yields a copy of the
  // default.
  if (store->ReadOnly) {
    std::lock_guard<std::mutex> lock(store->Lock);
    KerIniSection* s = FindSection(store, section);
    KerIniKey* k = s ? FindKey(s, key) : nullptr;
    if (!k) return KerStrDup(defaultValue);
    ValueGuard guard(k);
    return KerStrDup(k->Value ? k->Value : defaultValue);
  }
  KerIniSection* s = KerIniSectionAcquire(store, section);
  KerIniKey* k = KerIniKeyAcquire(s, key);
  char* result;
  bool changed = false;
  {
    ValueGuard guard(k);
    // With a null default the key is still created but has no value. That raises no change notice,
    // and KerIniFormat leaves the key out.
    if (!k->Value && defaultValue) {
      k->Value = KerStrDup(defaultValue);
      changed = true;
    }
    // Copied under the guard because a concurrent KerIniSet may free the old value.
    result = KerStrDup(k->Value);
  }
  // Outside the value flag, so that a callback may save the store at once.
  if (changed) NoteChange(store);
  KerIniKeyRelease(k);
  KerIniSectionRelease(s);
  return result;
}

// Goes through KerIniGet, so a missing key is stored with the default in decimal. Parsing stops at
// the first non-digit: "  -7x" gives -7, and text without digits gives 0, not the default.
int KerIniStoreGetInt(KerIni* store, const char* section, const char* key, int defaultValue) {
  char text[16];
  snprintf(text, sizeof text, "%i", defaultValue);
  char* value = KerIniGet(store, section, key, text);
  if (!value) return defaultValue;
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t number = 0;
  while (*p >= '0' && *p <= '9') {
    number = number * 10 + (*p++ - '0');
    // The cap is one above INT32_MAX so that -2147483648 stays exact; a positive number at the cap
    // is lowered to INT32_MAX after the sign is applied.
    if (number > 2147483648LL) number = 2147483648LL;  // saturate instead of wrapping
  }
  free(value);
  if (negative) number = -number;
  if (number > INT32_MAX) number = INT32_MAX;
  return static_cast<int>(number);
}

// A null value clears the key but keeps it in the list. Writing the value already there raises no
// change notice and so causes no save.
void KerIniSet(KerIni* store, const char* section, const char* key, const char* value) {
  if (store->ReadOnly) return;
  KerIniSection* s = KerIniSectionAcquire(store, section);
  KerIniKey* k = KerIniKeyAcquire(s, key);
  bool changed = false;
  {
    ValueGuard guard(k);
    bool same =
        (k->Value == nullptr && value == nullptr) || (k->Value && value && strcmp(k->Value, value) == 0);
    if (!same) {
      free(k->Value);
      k->Value = KerStrDup(value);
      changed = true;
    }
  }
  if (changed) NoteChange(store);
  KerIniKeyRelease(k);
  KerIniSectionRelease(s);
}

void KerIniParse(KerIni* store, const char* text, size_t length) {
  store->Loaded = 1;
  // Null text stands for a missing file; the store is marked changed so that the next save creates
  // one.
  if (!text) {
    store->Changed = 1;
    return;
  }
  auto isLineEnd = [](char c) { return c == '\n' || c == '\r'; };
  KerIniSection* current = nullptr;
  size_t pos = 0;
  while (pos < length) {
    while (pos < length && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos < length && text[pos] == '[') {
      size_t end = pos + 1;
      while (end < length && text[end] != ']' && !isLineEnd(text[end])) ++end;
      if (end < length && text[end] == ']') {
        std::string name(text + pos + 1, end - pos - 1);
        // A repeated header finds the existing section again, so its keys join the earlier ones.
        KerIniSection* next = KerIniSectionAcquire(store, name.c_str());
        if (current) KerIniSectionRelease(current);
        current = next;
      }
    } else if (pos < length && current) {
      // Splits at the first "=", so "k=a=b" gives key "k" and value "a=b". Blanks before the "="
      // belong to the name and those after it to the value. Lines ahead of the first section are
      // skipped.
      size_t end = pos;
      while (end < length && text[end] != '=' && !isLineEnd(text[end])) ++end;
      if (end < length && text[end] == '=') {
        std::string name(text + pos, end - pos);
        size_t valueEnd = end + 1;
        while (valueEnd < length && !isLineEnd(text[valueEnd])) ++valueEnd;
        KerIniKey* key = KerIniKeyAcquire(current, name.c_str());
        {
          // This guard must end before the store lock is taken below: KerIniFormat takes the two
          // in the opposite order, and holding both here could deadlock.
          ValueGuard guard(key);
          free(key->Value);
          key->Value = strndup(text + end + 1, valueEnd - end - 1);
        }
        // Loading is no change: release without the change notice.
        std::lock_guard<std::mutex> lock(store->Lock);
        key->RefCount--;
        current->RefCount--;
      }
    }
    while (pos < length && !isLineEnd(text[pos])) ++pos;
    while (pos < length && (text[pos] == '\t' || isLineEnd(text[pos]) || text[pos] == ' ')) ++pos;
  }
  if (current) KerIniSectionRelease(current);
}

char* KerIniFormat(KerIni* store, size_t* length) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(store->Lock);
    bool first = true;
    for (KerIniSection* s : store->Sections) {
      if (s->Removed) continue;
      if (!first) text += '\n';
      first = false;
      text += '[';
      text += s->Name;
      text += "]\n";
      for (KerIniKey* k : s->Keys) {
        if (k->Removed) continue;
        ValueGuard guard(k);
        if (!k->Value) continue;
        text += k->Name;
        text += '=';
        text += k->Value;
        text += '\n';
      }
    }
  }
  // The sum leaves out line ends, so it is the same for LF text and the CR LF file. The digits
  // come last with no line break after them, because the reader takes the final two characters as
  // the checksum. An empty store gives "\n00".
  if (store->Checksum) {
    unsigned sum = 0;
    for (char c : text)
      if (c != '\r' && c != '\n') sum += static_cast<unsigned char>(c);
    char digits[3];
    snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
    text += '\n';
    text += digits;
  } else if (text.empty()) {
    // Keeps the saved file from being empty, since KerIniLoad marks a store changed when it reads
    // zero characters.
    text.push_back('\n');
  }
  char* out = static_cast<char*>(malloc(text.size() + 1));
  memcpy(out, text.c_str(), text.size() + 1);
  *length = text.size();
  return out;
}
