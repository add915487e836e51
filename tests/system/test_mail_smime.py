"""Signed event mails as a mail reader sees them: the daemon signs its USB event mail
with the key of its certificate store, aiosmtpd receives it, and openssl checks the
signature, with the signer certificate carried in the mail ("smtp_attpkey" on) or
given by the reader (off)."""
import os
import subprocess

import pytest

import usb_env
from test_notify import MailServer, mail_params, start
from webutil import make_certificate


def verify(mail, *args):
    return subprocess.run(["openssl", "smime", "-verify", "-purpose", "any", "-in", str(mail), *args],
                          capture_output=True, timeout=60)


@pytest.mark.parametrize("attach", [True, False], ids=["certificate-in-mail", "certificate-apart"])
def test_signed_usb_event_mail_verifies_with_openssl(daemon, root, net, tmp_path, attach):
    make_certificate(root)
    signer = root.file("/etc/certs/cert_srv.pem")
    server = MailServer(net)
    try:
        start(daemon, root, mail_params(net, extra="smtp_sign = on\nsmtp_attpkey = %s\nzqn_port = %d\n"
                                        % ("on" if attach else "off", usb_env.PLAIN_PORT)))
        daemon.wait_for(lambda: usb_env.listening(daemon, usb_env.PLAIN_PORT), what="the USB-server listener")
        server.wait_mails(daemon, 1)  # the restart
        usb_env.plug(daemon, "port:1", "loopback", "serial=SIG7")
        data = server.wait_mails(daemon, 2)[1]["data"]
        assert "S/MIME failure" not in data
        assert "\r\nSubject: qmr QMR-0287A1: USB devices changed\r\n" in data
        assert "multipart/signed" in data and "pkcs7-signature" in data
        mail = tmp_path / "mail.eml"
        mail.write_bytes(data.encode())

        # The signer's certificate as trust anchor; the mail carries it or not.
        alone = verify(mail, "-CAfile", signer)
        assert (alone.returncode == 0) == attach, alone.stderr
        given = verify(mail, "-CAfile", signer, "-certfile", signer)
        assert given.returncode == 0, given.stderr
        # Without any chain check the signature holds over the content as sent.
        loose = verify(mail, "-noverify", *([] if attach else ["-certfile", signer]))
        assert loose.returncode == 0, loose.stderr
        text = given.stdout.decode()
        for line in ("Event: USB devices changed\r\n", " Port  1:\r\n", " Serial       : SIG7\r\n",
                     " Device status: recently attached\r\n"):
            assert line in text, (line, text)

        # The certificates the signature carries: the signer's own, or none.
        sig = tmp_path / "sig.p7"
        subprocess.run(["openssl", "smime", "-pk7out", "-in", str(mail), "-out", str(sig)], check=True,
                       capture_output=True, timeout=60)
        carried = subprocess.run(["openssl", "pkcs7", "-print_certs", "-noout", "-in", str(sig)],
                                 capture_output=True, text=True, timeout=60).stdout
        assert ("CN = qmr-test" in carried) == attach, carried

        # A changed body no longer verifies.
        forged = tmp_path / "forged.eml"
        forged.write_bytes(data.replace("SIG7", "SIG8").encode())
        assert verify(forged, "-noverify", "-certfile", signer).returncode != 0
    finally:
        server.close()
