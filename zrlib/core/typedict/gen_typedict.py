#!/usr/bin/env python3
"""Builds the type dictionary of the audio server from its type-definition files.

Reads KER_DEF_... lines (the kernel's types.def and every module's definitions file, plus the
secret-field table) and writes a C++ source holding:
  - KerTraceDictionary: the dictionary text (CRLF lines, Identify line first, MD5 Sum of the rest),
  - KerTraceDictionarySum: the Sum text,
  - KerTraceIdNames: the 327 trace id names in id order ("Spare" for ids without a name),
  - KerTypeDictSecretIes: the field ids whose contents are masked when a message is traced,
  - KerTypeDictContainerIes: the field ids that hold nested fields.

Usage: gen_typedict.py --out FILE [--json FILE] [--app NAME] [--ver TEXT] DEF_FILE...
SOURCE_DATE_EPOCH, when set, fixes the build time.
"""
import argparse
import hashlib
import json
import os
import re
import sys
import time

TRACE_ID_COUNT = 327
LINE_RE = re.compile(r'^\s*KER_DEF_([A-Z_]+)\((.*)\)\s*$')

# Fixed-width primitives: (name, explicit width, signed) and machine-dependent ones: (name, size class, signed).
EXPLICIT = [("KER_T_S8", 1, True), ("KER_T_U8", 1, False), ("KER_T_S16", 2, True), ("KER_T_U16", 2, False),
            ("KER_T_S32", 4, True), ("KER_T_U32", 4, False), ("KER_T_TIME", 4, False), ("KER_T_SIZE", 4, False),
            ("KER_T_S64", 8, True), ("KER_T_U64", 8, False), ("KER_T_TIME_STAMP", 8, False)]
IMPLICIT = [("KER_T_CHAR", 1, True), ("KER_T_UCHAR", 1, False), ("KER_T_S_INT", 2, True), ("KER_T_S_UINT", 2, False),
            ("KER_T_BOOL", 3, False), ("KER_T_INT", 3, True), ("KER_T_FLOAT", 3, True), ("KER_T_UINT", 3, False),
            ("KER_T_LONG", 4, True), ("KER_T_DOUBLE", 4, True), ("KER_T_ULONG", 4, False)]
# C spellings used in definition files and the primitive they stand for.
C_ALIASES = {"int8_t": "KER_T_S8", "uint8_t": "KER_T_U8", "int16_t": "KER_T_S16", "uint16_t": "KER_T_U16",
             "int32_t": "KER_T_S32", "uint32_t": "KER_T_U32", "int64_t": "KER_T_S64", "uint64_t": "KER_T_U64",
             "char": "KER_T_CHAR", "u32": "KER_T_U32", "u16": "KER_T_U16", "u8": "KER_T_U8", "int": "KER_T_INT",
             "bool": "KER_T_BOOL", "double": "KER_T_DOUBLE", "float": "KER_T_FLOAT"}
# Typedefs of the framework and the type they alias.
TYPEDEFS = [("KER_T_HANDLE", "KER_T_S32"), ("KER_T_IE_ID", "KER_T_S32"), ("KER_T_IE_LEN", "KER_T_S32"),
            ("KER_T_TRACE_ID", "KER_T_U16"), ("KER_T_TRACE_CORE_ID", "KER_T_U16"),
            ("KER_T_TRACE_TIME", "KER_T_U64")]
# Contents of the trace ids the facility itself writes as text or bytes.
TEXT_TRACE_IDS = {"TIMEZONE", "DEBUG", "ASSERT", "TRACE_DESC", "CORE_APP_VERSION", "CORE_TRACENAME"}
BINARY_TRACE_IDS = {"LOG", "CORE_TYPE_SIZES"}
TYPED_TRACE_IDS = {"LOST": "KER_T_U32", "KER_STATE": "KER_STATE_CONTENTS",
                   "THREAD_MNG": "KER_INDEP_CORE_S_TRACE_THREAD_MNG",
                   "HANDLE_MNG": "KER_INDEP_CORE_S_TRACE_HANDLE_MNG", "PREEM_THREAD": "KER_S_TRACE_PREEM_THREAD"}


class DefinitionError(Exception):
    pass


ARG_RE = re.compile(r'\s*("(?:[^"\\]|\\.)*"|[^,]*?)\s*(?:,|$)')
PLACEHOLDER_RE = re.compile(r'\{(\d+)(?:,-?\d+)?(?::[A-Za-z])?\}')


def split_args(text):
    """Comma-separated arguments; a quoted argument (a C string) may hold commas."""
    args = []
    for m in ARG_RE.finditer(text):
        if m.start() == len(text) and args:
            break
        arg = m.group(1)
        args.append(json.loads(arg) if arg.startswith('"') else arg)
    return args


def read_definitions(paths):
    rows = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = LINE_RE.match(line)
                if m:
                    rows.append((m.group(1), split_args(m.group(2)), f"{path}:{number}"))
    return rows


class Dictionary:
    def __init__(self):
        self.types = []  # BaseTypes rows
        self.type_ids = {}
        self.trace_ids = {}
        self.mess_trace_ids = set()
        self.groups = {}
        self.mess_ids = {}
        self.ies = []
        self.enums = {}
        self.enum_order = []
        self.records = {}
        self.record_order = []
        self.secret_ies = set()
        self.typed_trace_ids = dict(TYPED_TRACE_IDS)  # the kernel's, then the modules' KER_DEF_TRACE_TYPE
        self.trace_formats = {}  # trace id name -> (format, args, where)

    def add_type(self, name, contents, explicit=0, implicit=0, signed=False, ordinal=0, base=None):
        if name in self.type_ids:
            return self.type_ids[name]
        tid = len(self.types)
        self.type_ids[name] = tid
        self.types.append({"Id": tid, "Name": name, "Contents": contents,
                           "PointerBaseId": tid if base is None else base, "OrdinalWidth": ordinal,
                           "ExplicitWidth": explicit, "ImplicitWidth": implicit, "ContainsPointer": False,
                           "Signed": signed, "TraceFormat": None, "TraceArgs": None,
                           "TraceTopAttrFormat": None, "TraceTopAttrArgs": None})
        return tid

    def type_of(self, name, where):
        name = C_ALIASES.get(name, name)
        if name not in self.type_ids:
            raise DefinitionError(f"{where}: unknown type {name}")
        return self.type_ids[name]

    def load(self, rows):
        for name, width, signed in EXPLICIT:
            self.add_type(name, "PrimitiveExplicitWidth", explicit=width, signed=signed)
        for name, cls, signed in IMPLICIT:
            self.add_type(name, "PrimitiveImplicitWidth", implicit=cls, signed=signed)
        for name, target in TYPEDEFS:
            self.add_type(name, "Typedef", base=None)
        for kind, args, where in rows:
            handler = getattr(self, "def_" + kind.lower(), None)
            if handler is None:
                # Kinds of lines this generator does not know yet are left out of the dictionary.
                print(f"gen_typedict: {where}: KER_DEF_{kind} is not part of the dictionary", file=sys.stderr)
                continue
            try:
                handler(where, *args)
            except TypeError:
                raise DefinitionError(f"{where}: wrong number of arguments to KER_DEF_{kind}")
        for group in self.groups.values():
            enum = "KER_MESS_ENUM_" + group
            self.add_type(enum, "Enum", ordinal=2)
            items = sorted(self.mess_ids.get(group, {}).items())
            top = items[-1][0] + 1 if items else 0
            self.enums[enum] = {"items": [{"Id": i, "Val": n} for i, n in items] + [{"Id": top, "Val": "MAX"}]}
            self.enum_order.append(enum)
        for rec in self.record_order:
            self.records[rec] = [(n, self.type_of(*t), a) for n, t, a in self.records[rec]]

    def def_group(self, where, number, name):
        self.groups[int(number)] = name

    def def_mess_trace(self, where, group, trace_name, bound):
        pass  # the per-group trace table is the kernel's; the dictionary names the ids only

    def def_trace_id(self, where, number, name):
        self.put_trace_id(where, int(number), name)

    def def_mess_trace_id(self, where, number, name):
        self.put_trace_id(where, int(number), name)
        self.mess_trace_ids.add(int(number))

    def put_trace_id(self, where, number, name):
        if not 0 <= number < TRACE_ID_COUNT:
            raise DefinitionError(f"{where}: trace id {number} outside 0..{TRACE_ID_COUNT - 1}")
        if number in self.trace_ids:
            raise DefinitionError(f"{where}: trace id {number} defined twice")
        self.trace_ids[number] = name

    def def_mess_id(self, where, group, number, name):
        self.mess_ids.setdefault(group, {})[int(number)] = name

    def def_ie(self, where, number, name, contents):
        self.ies.append((int(number), name, contents, where))

    def def_enum_begin(self, where, name):
        self.add_type(name, "Enum", ordinal=4)
        self.enums[name] = {"items": []}
        self.enum_order.append(name)

    def def_enum_value(self, where, enum, name, value):
        self.enums[enum]["items"].append({"Id": int(value), "Val": name})

    def def_enum_end(self, where, name):
        pass

    def def_record_begin(self, where, name):
        if name in self.records:
            raise DefinitionError(f"{where}: record {name} is defined twice")
        self.add_type(name, "Struct")
        self.records[name] = []
        self.record_order.append(name)

    # Member types are resolved once every file is read, so records may use types defined later.
    def def_field(self, where, record, ctype, name):
        self.records[record].append((name, (ctype, where), -1))

    def def_field_array(self, where, record, ctype, name, count):
        self.records[record].append((name, (ctype, where), int(count)))

    def def_record_end(self, where, name):
        pass

    def def_trace_type(self, where, name, record):
        self.typed_trace_ids[name] = record

    def def_trace_format(self, where, name, fmt, args):
        self.trace_formats[name] = (fmt, args, where)

    def check_format(self, where, fmt, args, record):
        """The placeholders must name arguments and each argument path must start at a member."""
        paths = args.split(",")
        for m in PLACEHOLDER_RE.finditer(fmt):
            if int(m.group(1)) >= len(paths):
                raise DefinitionError(f"{where}: placeholder {m.group(0)} has no argument")
        members = {n for n, _, _ in self.records.get(record, [])}
        for path in paths:
            first = path.split("[", 1)[0]
            if not path.endswith(".") or first not in members:
                raise DefinitionError(f"{where}: {path} is not a member path of {record}")

    def def_secret_ie(self, where, name):
        self.secret_ies.add(name)

    # ---- tables ----
    def member_row(self, owner_id, name, type_id, array):
        return {"Id": owner_id, "Name": name, "MemberTypeId": type_id, "PointerDepth": 0, "ArraySize": array,
                "TraceFormat": None, "TraceArgs": None, "TraceLine": -1, "TraceTopAttrFormat": None,
                "TraceTopAttrArgs": None, "TraceAddress": "MAX", "OffsetPointer": False}

    def tables(self):
        trace_rows = []
        for number in sorted(self.trace_ids):
            name = self.trace_ids[number]
            row = {"Id": number, "Name": name, "ContentsType": "Unknown", "ContentsTypeId": -1,
                   "TraceFormat": None, "TraceArgs": None, "TraceAddress": "MAX"}
            if number in self.mess_trace_ids or name == "MESSAGE":
                row["ContentsType"] = "Message"
                row["ContentsTypeId"] = self.type_ids.get("KER_S_TRACE_MESS_HEAD", -1)
            elif name in TEXT_TRACE_IDS:
                row["ContentsType"] = "String"
            elif name in BINARY_TRACE_IDS:
                row["ContentsType"] = "Binary"
            elif name in self.typed_trace_ids and self.typed_trace_ids[name] in self.type_ids:
                row["ContentsType"] = "Type"
                row["ContentsTypeId"] = self.type_ids[self.typed_trace_ids[name]]
            if name in self.trace_formats:
                fmt, args, where = self.trace_formats[name]
                record = self.typed_trace_ids.get(name)
                if row["ContentsType"] != "Type":
                    raise DefinitionError(f"{where}: trace id {name} holds no record to format")
                self.check_format(where, fmt, args, record)
                row["TraceFormat"], row["TraceArgs"] = fmt, args
            trace_rows.append(row)
        named = set(self.trace_ids.values())
        for name, (_, _, where) in self.trace_formats.items():
            if name not in named:
                raise DefinitionError(f"{where}: format for unknown trace id {name}")
        # Widths of records: the largest of their members'.
        for rec in self.record_order:
            t = self.types[self.type_ids[rec]]
            for _, mt, _ in self.records[rec]:
                t["ExplicitWidth"] = max(t["ExplicitWidth"], self.types[mt]["ExplicitWidth"])
                t["ImplicitWidth"] = max(t["ImplicitWidth"], self.types[mt]["ImplicitWidth"])
        enum_rows = [{"Id": self.type_ids[e], "Name": e, "Flags": False, "Items": self.enums[e]["items"]}
                     for e in self.enum_order]
        struct_rows = [{"Id": self.type_ids[r], "TraceFormatMode": "SingleLine"} for r in self.record_order]
        member_rows = []
        for rec in self.record_order:
            for name, mt, array in self.records[rec]:
                member_rows.append(self.member_row(self.type_ids[rec], name, mt, array))
        typedef_rows, typedef_members = [], []
        for name, target in TYPEDEFS:
            tid = self.type_ids[name]
            typedef_rows.append({"Id": tid, "TraceFormatMode": "SingleLine", "ContainsConstructedType": False,
                                 "ArraySize": -1})
            typedef_members.append(self.member_row(tid, name, self.type_ids[target], -1))
        group_rows = [{"Id": g, "Name": n, "IdEnum": self.type_ids["KER_MESS_ENUM_" + n]}
                      for g, n in sorted(self.groups.items())]
        ie_rows = []
        known_ies = {name for _, name, _, _ in self.ies}
        for missing in sorted(self.secret_ies - known_ies):
            raise DefinitionError(f"secret field id {missing} is not defined")
        for number, name, contents, where in sorted(self.ies):
            row = {"Id": number, "Name": name}
            if contents == "string":
                row.update(ContentsType="String", ContentsTypeId=-1)
            elif contents == "bytes":
                row.update(ContentsType="Raw", ContentsTypeId=-1)
            elif contents == "ies":
                row.update(ContentsType="Ies", ContentsTypeId=-1)
            elif contents == "void":
                row.update(ContentsType="Void", ContentsTypeId=-1)
            else:
                key = C_ALIASES.get(contents, contents)
                row.update(ContentsType="Type", ContentsTypeId=self.type_ids.get(key, -1))
            if name in self.secret_ies:
                row["Secret"] = True
            ie_rows.append(row)
        return [("TraceIds", trace_rows), ("BaseTypes", self.types), ("Enums", enum_rows),
                ("Structures", struct_rows), ("StructureMembers", member_rows), ("StructureTraceLines", []),
                ("Typedefs", typedef_rows), ("TypedefMembers", typedef_members), ("MessGroups", group_rows),
                ("Ies", ie_rows), ("UnionSelectors", []), ("Unions", []), ("UnionMembers", []),
                ("UnionTraceLines", [])]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def body_text(tables):
    out = []
    for index, (name, rows) in enumerate(tables):
        out.append(f"\t{compact(name)}:[\r\n")
        if rows:
            out.append(",\r\n".join("\t\t" + compact(r) for r in rows) + "\r\n")
        else:
            out.append("\t\t\r\n")
        out.append("\t]" + ("," if index + 1 < len(tables) else "") + "\r\n")
    out.append("}\r\n")
    return "".join(out)


def identify(app, ver, now, body):
    local = time.localtime(now)
    ts = int(now) * 10_000_000 + 116444736000000000
    stamp = f"{local.tm_year}/{local.tm_mon}/{local.tm_mday}/{local.tm_hour:02d}:{local.tm_min:02d}"
    digest = hashlib.md5(body.encode("utf-8")).hexdigest()
    return {"App": app, "Ver": ver, "Time": stamp, "Ts": ts, "Sum": digest}


def c_string(text):
    # Split into pieces so no single literal grows beyond what compilers accept comfortably.
    data = text.encode("utf-8")
    pieces = []
    for start in range(0, len(data), 2000):
        chunk = data[start:start + 2000]
        pieces.append('"' + "".join(f"\\{b:03o}" if b < 32 or b in (34, 63, 92) or b > 126 else chr(b)
                                     for b in chunk) + '"')
    return "\n".join(pieces) if pieces else '""'


def main():
    parser = argparse.ArgumentParser(description="Build the type dictionary from definition files.")
    parser.add_argument("--out", required=True, help="C++ source to write")
    parser.add_argument("--json", help="also write the dictionary text to this file")
    parser.add_argument("--app", default="QovPro")
    parser.add_argument("--ver", default="5.0.51")
    parser.add_argument("defs", nargs="+")
    args = parser.parse_args()
    try:
        d = Dictionary()
        d.load(read_definitions(args.defs))
        body = body_text(d.tables())
    except (DefinitionError, OSError, KeyError) as e:
        print(f"gen_typedict: {e}", file=sys.stderr)
        return 1
    now = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    ident = identify(args.app, args.ver, now, body)
    text = "{\r\n\t\"Identify\":" + compact(ident) + ",\r\n" + body
    names = [d.trace_ids.get(i, "Spare") for i in range(TRACE_ID_COUNT)]
    secret_ids = sorted(n for n, name, _, _ in d.ies if name in d.secret_ies)
    container_ids = sorted(n for n, _, contents, _ in d.ies if contents == "ies")
    src = ["// Generated from the type-definition files; do not edit.", "#include \"zrlib/core/typedict/KerTypedict.h\"", "",
           f"const char KerTraceDictionary[] =\n{c_string(text)};",
           f"const uint32_t KerTraceDictionaryLength = {len(text.encode('utf-8'))};",
           f"const char KerTraceDictionarySum[] = \"{ident['Sum']}\";",
           "const char* const KerTraceIdNames[KER_TRACE_ID_COUNT] = {",
           ",\n".join(f"  \"{n}\"" for n in names), "};",
           f"const int32_t KerTypeDictSecretIes[] = {{{', '.join(map(str, secret_ids)) or '-1'}}};",
           f"const uint32_t KerTypeDictSecretIeCount = {len(secret_ids)};",
           f"const int32_t KerTypeDictContainerIes[] = {{{', '.join(map(str, container_ids)) or '-1'}}};",
           f"const uint32_t KerTypeDictContainerIeCount = {len(container_ids)};", ""]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(src))
    if args.json:
        with open(args.json, "wb") as f:
            f.write(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
