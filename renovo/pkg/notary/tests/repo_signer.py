#!/usr/bin/env python3
"""Test fixture: signs an update repository of The Update Framework (notary
dialect) with real keys, independently of the agent's own code, and makes the
throw-away TLS material the test servers use.

  repo_signer.py keys KEYDIR               print {"name": keyid} of the test keys
  repo_signer.py publish KEYDIR STATE OUT  write the metadata described by STATE
  repo_signer.py tls OUT                   CA, server certificate for 127.0.0.1, a second CA
  repo_signer.py leaf OUT CN DNS,DNS,...   a self-signed leaf certificate
"""
import base64
import datetime
import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

KEY_KINDS = {
    "root": "ecdsa-x509", "root2": "ecdsa-x509", "timestamp": "ecdsa", "timestamp2": "ed25519",
    "snapshot": "rsa", "targets": "ed25519", "releases": "ecdsa",
    "rootdup": "ecdsa-x509",  # the root key again, in a certificate of its own
}
NOW = datetime.datetime.utcnow()


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def b64(data):
    return base64.b64encode(data).decode()


def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def self_signed(key, cn, dns=(), ca=False, issuer_key=None, issuer_cert=None, ips=()):
    import ipaddress
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    builder = (x509.CertificateBuilder().subject_name(subject)
               .issuer_name(issuer_cert.subject if issuer_cert else subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(NOW - datetime.timedelta(days=1))
               .not_valid_after(NOW + datetime.timedelta(days=3650))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True, content_commitment=False,
                          key_encipherment=False, data_encipherment=False, key_agreement=False,
                          encipher_only=False, decipher_only=False), critical=True)
    return builder.sign(issuer_key or key, hashes.SHA256())


def load_keys(keydir):
    os.makedirs(keydir, exist_ok=True)
    keys = {}
    for name, kind in KEY_KINDS.items():
        path = os.path.join(keydir, name + ".pem")
        if not os.path.exists(path):
            if name == "rootdup":
                with open(os.path.join(keydir, "root.pem"), "rb") as f:
                    key = serialization.load_pem_private_key(f.read(), password=None)
            elif kind.startswith("ecdsa"):
                key = ec.generate_private_key(ec.SECP256R1())
            elif kind.startswith("rsa"):
                key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            else:
                key = ed25519.Ed25519PrivateKey.generate()
            with open(path, "wb") as f:
                f.write(pem(key))
            if kind.endswith("x509"):
                cert = self_signed(key, "tarv")
                with open(os.path.join(keydir, name + ".crt"), "wb") as f:
                    f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        if kind.endswith("x509"):
            with open(os.path.join(keydir, name + ".crt"), "rb") as f:
                public = b64(f.read())
        elif kind == "ed25519":
            public = b64(key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
        else:
            public = b64(key.public_key().public_bytes(serialization.Encoding.DER,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo))
        entry = {"keytype": kind, "keyval": {"private": None, "public": public}}
        keys[name] = (key, entry, hashlib.sha256(canonical(entry)).hexdigest())
    return keys


def sign(keys, names, signed, corrupt=False):
    message = canonical(signed)
    sigs = []
    for name in names:
        key, entry, keyid = keys[name]
        kind = entry["keytype"]
        if kind.startswith("ecdsa"):
            r, s = decode_dss_signature(key.sign(message, ec.ECDSA(hashes.SHA256())))
            sig, method = r.to_bytes(32, "big") + s.to_bytes(32, "big"), "ecdsa"
        elif kind.startswith("rsa"):
            sig = key.sign(message, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
            method = "rsapss"
        else:
            sig, method = key.sign(message), "ed25519"
        if corrupt:
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        sigs.append({"keyid": keyid, "method": method, "sig": b64(sig)})
    return canonical({"signed": signed, "signatures": sigs})


def expiry(state, role):
    return state.get("expires", {}).get(role, (NOW + datetime.timedelta(days=30)).strftime("%Y-%m-%dT%H:%M:%SZ"))


def file_meta(data, version=None):
    meta = {"length": len(data), "hashes": {"sha256": b64(hashlib.sha256(data).digest()),
                                            "sha512": b64(hashlib.sha512(data).digest())}}
    if version is not None:
        meta["version"] = version
    return meta


def target_entries(listing):
    out = {}
    for name, t in listing.items():
        data = t.get("content", "").encode()
        entry = {"length": t.get("length", len(data)), "hashes": {}}
        if t.get("sha256", True):
            entry["hashes"]["sha256"] = b64(hashlib.sha256(data).digest())
        if t.get("sha512", True):
            entry["hashes"]["sha512"] = b64(hashlib.sha512(data).digest())
        if "custom" in t:
            entry["custom"] = t["custom"]
        out[name] = entry
    return out


def publish(keydir, state_path, out):
    with open(state_path) as f:
        state = json.load(f)
    keys = load_keys(keydir)
    bad = set(state.get("bad_signature", []))
    versions = state.get("versions", {})
    files = {}

    def role_keys(names):
        return {"keyids": [keys[n][2] for n in names], "threshold": state.get("thresholds", {}).get(names[0], 1)}

    # Every root version listed is written as N.root.json; the last one is root.json too.
    for root in state.get("roots", [{"version": 1}]):
        signed = {
            "_type": "Root", "consistent_snapshot": False, "expires": expiry(state, "root"),
            "version": root["version"],
            "keys": {keys[n][2]: keys[n][1] for n in set(root.get("root_keys", ["root"]) +
                                                          [root.get("timestamp_key", "timestamp"), "snapshot",
                                                           "targets"])},
            "roles": {
                "root": role_keys(root.get("root_keys", ["root"])),
                "timestamp": role_keys([root.get("timestamp_key", "timestamp")]),
                "snapshot": role_keys(["snapshot"]), "targets": role_keys(["targets"]),
            },
        }
        data = sign(keys, root.get("signed_by", root.get("root_keys", ["root"])), signed, "root" in bad)
        files["%d.root.json" % root["version"]] = data
        files["root.json"] = data
        timestamp_key = root.get("timestamp_key", "timestamp")

    snapshot_meta = {}
    if "delegated" in state:
        releases = {"_type": "Targets", "expires": expiry(state, "targets/releases"),
                    "version": versions.get("targets/releases", 1), "targets": target_entries(state["delegated"])}
        files["targets/releases.json"] = sign(keys, ["releases"], releases, "targets/releases" in bad)
        snapshot_meta["targets/releases"] = file_meta(files["targets/releases.json"])
    targets = {"_type": "Targets", "expires": expiry(state, "targets"), "version": versions.get("targets", 1),
               "targets": target_entries(state.get("targets", {}))}
    if "delegated" in state:
        targets["delegations"] = {
            "keys": {keys["releases"][2]: keys["releases"][1]},
            "roles": [{"name": "targets/releases", "keyids": [keys["releases"][2]], "threshold": 1,
                       "paths": state.get("delegated_paths", [""])}],
        }
    files["targets.json"] = sign(keys, ["targets"], targets, "targets" in bad)
    snapshot_meta["targets"] = file_meta(files["targets.json"])
    snapshot_meta["root"] = file_meta(files["root.json"])
    snapshot = {"_type": "Snapshot", "expires": expiry(state, "snapshot"), "version": versions.get("snapshot", 1),
                "meta": snapshot_meta}
    files["snapshot.json"] = sign(keys, ["snapshot"], snapshot, "snapshot" in bad)
    snap_data = files["snapshot.json"]
    if state.get("snapshot_flip"):
        files["snapshot.json"] = snap_data.replace(b'"Snapshot"', b'"Snapshoz"', 1)
    if state.get("snapshot_tamper"):
        files["snapshot.json"] = snap_data.replace(b'"_type"', b'"_type" ', 1)
    timestamp = {"_type": "Timestamp", "expires": expiry(state, "timestamp"), "version": versions.get("timestamp", 1),
                 "meta": {"snapshot": file_meta(snap_data)}}
    files["timestamp.json"] = sign(keys, [timestamp_key], timestamp, "timestamp" in bad)

    for name, data in files.items():
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def tls(out):
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    for prefix in ("", "other-"):
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = self_signed(ca_key, prefix + "test root", ca=True)
        key = ec.generate_private_key(ec.SECP256R1())
        cert = self_signed(key, "localhost", dns=["localhost"], ips=["127.0.0.1"], issuer_key=ca_key, issuer_cert=ca)
        write(prefix + "ca.pem", ca.public_bytes(serialization.Encoding.PEM))
        write(prefix + "server.pem", cert.public_bytes(serialization.Encoding.PEM))
        write(prefix + "server.key", pem(key))


def leaf(out, cn, dns):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = self_signed(key, cn, dns=[d for d in dns.split(",") if d])
    with open(out, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "keys":
        print(json.dumps({name: v[2] for name, v in load_keys(sys.argv[2]).items()}))
    elif command == "publish":
        publish(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "tls":
        tls(sys.argv[2])
    elif command == "leaf":
        leaf(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    else:
        sys.exit("unknown command " + command)
