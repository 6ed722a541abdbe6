"""A throw-away test CA and one server certificate, made with the openssl command line."""

import ipaddress
import os
import subprocess

CA_SUBJECT = "/O=Nuvrel World/CN=Nuvrel World Test CA"
DAYS = "30"


def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def _san(names):
    entries = []
    for name in names:
        try:
            entries.append(f"IP:{ipaddress.ip_address(name)}")
        except ValueError:
            entries.append(f"DNS:{name}")
    return ",".join(entries)


def make_certificates(directory, host_names):
    """Writes ca.pem, ca.key, server.pem and server.key into `directory`; returns their paths.

    The server certificate names every host of the scenario, localhost and 127.0.0.1, so one
    certificate serves all virtual hosts. Fresh keys are made on every start.
    """
    names = sorted({name.lower() for name in host_names} | {"localhost", "127.0.0.1"})
    paths = {kind: os.path.join(directory, f"{kind}") for kind in ("ca.pem", "ca.key", "server.pem", "server.key")}
    old_umask = os.umask(0o077)  # the keys are for this run only; nobody else reads them
    try:
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", DAYS, "-subj", CA_SUBJECT,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    finally:
        os.umask(old_umask)
    make_server_certificate(directory, "server", names)
    os.chmod(paths["ca.pem"], 0o644)
    return paths


def make_server_certificate(directory, stem, names):
    """Writes <stem>.pem and <stem>.key (0600), signed by the CA in `directory`, for `names`."""
    old_umask = os.umask(0o077)
    try:
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", f"{stem}.key", "-out", f"{stem}.csr", "-subj", f"/O=Nuvrel World/CN={names[0]}",
                 cwd=directory)
        with open(os.path.join(directory, f"{stem}.ext"), "w") as ext:
            ext.write("basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      f"subjectAltName={_san(names)}\n")
        _openssl("x509", "-req", "-in", f"{stem}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                 str(int.from_bytes(os.urandom(8), "big")), "-days", DAYS, "-extfile", f"{stem}.ext",
                 "-out", f"{stem}.pem", cwd=directory)
    finally:
        os.umask(old_umask)
        for leftover in (f"{stem}.csr", f"{stem}.ext"):
            if os.path.exists(os.path.join(directory, leftover)):
                os.remove(os.path.join(directory, leftover))
    return os.path.join(directory, f"{stem}.pem"), os.path.join(directory, f"{stem}.key")
