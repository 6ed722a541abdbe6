"""Release packages of the update feed, signed with Ed25519 keys of this world.

Two key pairs are made at start with the openssl command line: "world" (its public half goes into
settings.json, so the app trusts it) and "other" (trusted by nobody). A release with a "package"
gets its bytes made here, served at /downloads/<name>, and its url, length and signature filled in.
"""

import base64
import hashlib
import os
import re
import subprocess
import tempfile

KEY_NAMES = ("world", "other")
PACKAGE_NAME = re.compile(r"^[A-Za-z0-9._+-]{1,100}$")
MAX_PACKAGE_SIZE = 64 << 20


class ReleaseError(ValueError):
    pass


def _openssl(*args, data=None):
    result = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


class Signer:
    def __init__(self, directory):
        self.keys = {}
        for name in KEY_NAMES:
            path = os.path.join(directory, f"update-{name}.key")
            _openssl("genpkey", "-algorithm", "ed25519", "-out", path)
            os.chmod(path, 0o600)
            self.keys[name] = path

    def public_key(self, name="world"):
        """The raw 32-byte public key, base64."""
        der = _openssl("pkey", "-in", self.keys[name], "-pubout", "-outform", "DER")
        return base64.b64encode(der[-32:]).decode()

    def sign(self, name, data):
        """The raw 64-byte Ed25519 signature of data, base64."""
        with tempfile.NamedTemporaryFile() as file:
            file.write(data)
            file.flush()
            signature = _openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.keys[name], "-in", file.name)
        return base64.b64encode(signature).decode()


def package_bytes(name, size):
    """Deterministic, incompressible bytes for a package."""
    out, block = bytearray(), hashlib.sha256(name.encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def prepare(releases, signer, base_url):
    """The releases with every "package" made: (feed releases, {name: bytes})."""
    if not isinstance(releases, list) or not all(isinstance(r, dict) for r in releases):
        raise ReleaseError("releases: expected a list of objects")
    prepared, files = [], {}
    for index, release in enumerate(releases):
        package = release.get("package")
        if package is None:
            prepared.append(release)
            continue
        where = f"releases[{index}].package"
        if not isinstance(package, dict):
            raise ReleaseError(f"{where}: expected an object")
        name, size = package.get("name"), package.get("size", 4096)
        signed_by, tamper = package.get("signed_by", "world"), package.get("tamper", False)
        if not isinstance(name, str) or not PACKAGE_NAME.match(name):
            raise ReleaseError(f"{where}.name: letters, digits and ._+- only")
        if not isinstance(size, int) or isinstance(size, bool) or not 1 <= size <= MAX_PACKAGE_SIZE:
            raise ReleaseError(f"{where}.size: 1 to {MAX_PACKAGE_SIZE} bytes")
        if signed_by not in KEY_NAMES or not isinstance(tamper, bool):
            raise ReleaseError(f"{where}: signed_by is one of {', '.join(KEY_NAMES)}, tamper a boolean")
        data = package_bytes(name, size)
        signature = signer.sign(signed_by, data)
        if tamper:  # one byte changed after signing
            data = data[:size // 2] + bytes([data[size // 2] ^ 0x01]) + data[size // 2 + 1:]
        files[name] = data
        filled = {key: value for key, value in release.items() if key != "package"}
        # An explicit "length" stays: a feed may announce another size than it serves.
        filled.update({"url": f"{base_url}/downloads/{name}", "length": release.get("length", size),
                       "signature": signature})
        filled.setdefault("os", "linux")
        filled.setdefault("type", "application/vnd.debian.binary-package")
        prepared.append(filled)
    return prepared, files
