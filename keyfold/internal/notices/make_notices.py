#!/usr/bin/env python3
"""Writes notices.json: the licence notices of the libraries the identity
provider links, with each library's own licence text taken from the
installed Debian packages. Run again after a library changes:
    python3 keyfold/internal/notices/make_notices.py > keyfold/internal/notices/notices.json
"""
import json
import re
import subprocess
import sys

DOC = "/usr/share/doc/{}/copyright"
COMMON = "/usr/share/common-licenses/{}"


def version(package):
    text = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                          check=True).stdout
    text = text.split(":", 1)[-1]  # drop the epoch
    return re.split(r"[-+~]|\.dfsg", text)[0]


def dep5_license(package, name):
    """The text of a "License: <name>" paragraph of a machine-readable copyright file."""
    lines = open(DOC.format(package), encoding="utf-8").read().split("\n")
    for i, line in enumerate(lines):
        if line.strip() != "License: " + name:
            continue
        text = []
        for follow in lines[i + 1:]:
            if not follow.startswith((" ", "\t")):
                break
            follow = follow[1:]
            text.append("" if follow.strip() == "." else follow)
        if text:
            return "\n".join(text).strip() + "\n"
    sys.exit("no licence text %s in %s" % (name, package))


def between(path, first, last):
    """The lines from the one holding `first` up to the one holding `last`."""
    lines = open(path, encoding="utf-8").read().split("\n")
    start = next(i for i, l in enumerate(lines) if first in l)
    end = next(i for i in range(start, len(lines)) if last in lines[i])
    return "\n".join("" if l.strip() == "." else l.strip() for l in lines[start:end + 1]) + "\n"


def common(name):
    return open(COMMON.format(name), encoding="utf-8").read()


COMPONENTS = [
    ("boost", "Boost C++ Libraries", "libboost1.81-dev", ["Boost Software License 1.0"],
     lambda: between(DOC.format("libboost1.81-dev"), "Boost Software License - Version 1.0", "DEALINGS IN THE SOFTWARE."),
     "https://github.com/boostorg/boost", "Copyright Beman Dawes, David Abrahams, 1998-2005"),
    ("openssl", "OpenSSL", "libssl-dev", ["Apache License 2.0"], lambda: common("Apache-2.0"),
     "https://github.com/openssl/openssl", "Copyright (c) 1998-2023 The OpenSSL Project Authors"),
    ("nlohmann-json", "JSON for Modern C++", "nlohmann-json3-dev", ["MIT License"],
     lambda: dep5_license("nlohmann-json3-dev", "Expat"), "https://github.com/nlohmann/json",
     "Copyright (c) 2013-2022 Niels Lohmann"),
    ("yaml-cpp", "yaml-cpp", "libyaml-cpp-dev", ["MIT License"], lambda: dep5_license("libyaml-cpp-dev", "X11"),
     "https://github.com/jbeder/yaml-cpp", "Copyright (c) 2008-2015 Jesse Beder."),
    ("spdlog", "spdlog", "libspdlog-dev", ["MIT License"], lambda: dep5_license("libspdlog-dev", "Expat"),
     "https://github.com/gabime/spdlog", "Copyright (c) 2016 Gabi Melman."),
    ("fmt", "{fmt}", "libfmt-dev", ["MIT License"], lambda: dep5_license("libfmt-dev", "Expat with embedded exception"),
     "https://github.com/fmtlib/fmt", "Copyright (c) 2012 - present, Victor Zverovich"),
    ("rocksdb", "RocksDB", "librocksdb-dev", ["Apache License 2.0"], lambda: common("Apache-2.0"),
     "https://github.com/facebook/rocksdb", "Copyright (c) 2011-present, Facebook, Inc."),
    ("protobuf", "Protocol Buffers", "libprotobuf-dev", ["BSD 3-Clause \"New\" or \"Revised\" License"],
     lambda: dep5_license("libprotobuf-dev", "BSD-3-Clause~Google"), "https://github.com/protocolbuffers/protobuf",
     "Copyright 2008 Google Inc."),
    ("re2", "RE2", "libre2-dev", ["BSD 3-Clause \"New\" or \"Revised\" License"],
     lambda: dep5_license("libre2-dev", "BSD-3-google"), "https://github.com/google/re2",
     "Copyright (c) 2009 The RE2 Authors."),
    ("curl", "curl", "libcurl4-openssl-dev", ["curl License"], lambda: dep5_license("libcurl4-openssl-dev", "curl"),
     "https://github.com/curl/curl", "Copyright (c) 1996 - 2023, Daniel Stenberg, <daniel@haxx.se>, and many contributors"),
    ("libxcrypt", "libxcrypt", "libcrypt-dev", ["GNU Lesser General Public License v2.1"], lambda: common("LGPL-2.1"),
     "https://github.com/besser82/libxcrypt", ""),
    ("zlib", "zlib", "zlib1g-dev", ["zlib License"], lambda: dep5_license("zlib1g-dev", "Zlib"),
     "https://github.com/madler/zlib", "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler"),
    ("grpc", "gRPC", "libgrpc++-dev", ["Apache License 2.0"], lambda: common("Apache-2.0"),
     "https://github.com/grpc/grpc", "Copyright 2015 gRPC authors."),
    ("abseil", "Abseil", "libabsl-dev", ["Apache License 2.0"], lambda: common("Apache-2.0"),
     "https://github.com/abseil/abseil-cpp", "Copyright 2017 The Abseil Authors."),
    ("c-ares", "c-ares", "libc-ares-dev", ["MIT License"],
     lambda: between(DOC.format("libc-ares-dev"), "Permission is hereby granted", "OTHER DEALINGS IN THE SOFTWARE."),
     "https://github.com/c-ares/c-ares", "Copyright (c) 2007 - 2022, Daniel Stenberg with many contributors"),
    ("linux-pam", "Linux-PAM", "libpam0g-dev", ["BSD 3-Clause \"New\" or \"Revised\" License"],
     lambda: dep5_license("libpam0g-dev", "BSD-3-clause or GPL"), "https://github.com/linux-pam/linux-pam",
     "Copyright (c) Andrew G. Morgan 1996-1997"),
]

records = []
for key, name, package, licenses, text, repository, copyright_line in COMPONENTS:
    records.append({
        "key": key,
        "name": name,
        "version": version(package),
        "license": licenses,
        "licenseContent": text(),
        "repository": repository,
        "copyright": copyright_line,
    })
json.dump(records, sys.stdout, indent=2, ensure_ascii=False)
sys.stdout.write("\n")
