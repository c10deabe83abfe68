// Schema build: every name table of an element (attributes, children, keywords) gets a
// lookup array sorted without regard to case, once per table.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/xml/KerXml.h"

namespace {

// Counts entries up to the one with a null Name, writes each NameLength back into the caller's
// table and returns a malloc'd array of pointers into that table. The entries must outlive the
// array, which the caller releases with free.
template <class T>
const T** SortedByName(T* entries, uint32_t* count) {
  uint32_t n = 0;
  while (entries[n].Name) ++n;
  // An empty table still asks for one slot, so the requested size is never zero.
  auto** sorted = static_cast<const T**>(malloc(sizeof(T*) * (n ? n : 1)));
  for (uint32_t i = 0; i < n; ++i) {
    entries[i].NameLength = static_cast<uint32_t>(strlen(entries[i].Name));
    sorted[i] = &entries[i];
  }
  // Ignoring case puts "audio" before "Video"; a plain byte comparison would put the capital V
  // first.
  std::sort(sorted, sorted + n, [](const T* a, const T* b) { return strcasecmp(a->Name, b->Name) < 0; });
  *count = n;
  return sorted;
}

void BuildKeywords(KerXmlEnumTable* table) {
  // A keyword table shared by several attributes is built once; a second build would overwrite
  // ByName and leak the first array.
  if (!table || table->Built) return;
  table->ByName = SortedByName(table->Entries, &table->Count);
  table->Built = 1;
}

void FreeKeywords(KerXmlEnumTable* table) {
  if (!table || !table->Built) return;
  free(table->ByName);
  table->ByName = nullptr;
  table->Built = 0;
}

}  // namespace

void KerXmlSchemaBuild(KerXmlElementDesc* root) {
  if (!root) return;
  root->NameLength = root->Name ? static_cast<uint32_t>(strlen(root->Name)) : 0;
  if (KerXmlAttrTable* attrs = root->Attrs; attrs && !attrs->Built) {
    attrs->ByName = SortedByName(attrs->Attrs, &attrs->Count);
    for (uint32_t i = 0; i < attrs->Count; ++i)
      if (attrs->Attrs[i].Type == KER_XML_KEYWORD || attrs->Attrs[i].Type == KER_XML_KEYWORD_2)
        BuildKeywords(attrs->Attrs[i].Keywords);
    attrs->Built = 1;
  }
  KerXmlChildren* children = root->Children;
  // The guard sits on the children table, not on the element, so an element reached again only has
  // its NameLength rewritten.
  if (!children || children->Built) return;
  uint32_t n = 0;
  while (children->Elements[n]) ++n;
  children->ByName = static_cast<KerXmlElementDesc**>(malloc(sizeof(KerXmlElementDesc*) * (n ? n : 1)));
  std::copy(children->Elements, children->Elements + n, children->ByName);
  std::sort(children->ByName, children->ByName + n,
            [](const KerXmlElementDesc* a, const KerXmlElementDesc* b) {
              return strcasecmp(a->Name, b->Name) < 0;
            });
  children->Count = n;
  children->Built = 1;  // set before recursing, so recursive schemas end
  for (uint32_t i = 0; i < n; ++i) KerXmlSchemaBuild(children->Elements[i]);
}

void KerXmlSchemaFree(KerXmlElementDesc* root) {
  if (!root) return;
  if (KerXmlAttrTable* attrs = root->Attrs; attrs && attrs->Built) {
    // The pointer is passed whatever the attribute type, because FreeKeywords returns at once on
    // null and on tables not built.
    for (uint32_t i = 0; i < attrs->Count; ++i) FreeKeywords(attrs->Attrs[i].Keywords);
    free(attrs->ByName);
    attrs->ByName = nullptr;
    attrs->Built = 0;
  }
  KerXmlChildren* children = root->Children;
  if (!children || !children->Built) return;
  free(children->ByName);
  children->ByName = nullptr;
  // Cleared before recursing, so a schema that contains itself ends on the second visit. Elements
  // is left intact, which lets the loop below walk it to its null end.
  children->Built = 0;
  for (uint32_t i = 0; children->Elements[i]; ++i) KerXmlSchemaFree(children->Elements[i]);
}
