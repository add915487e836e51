"""USB port events reach the notification peers: a device plugged into a port, opened
and closed by a network client and unplugged again gives one event mail per step to
aiosmtpd and one SNMPv1 trap per step to snmptrapd, each naming the port and the device."""
import re

import usb_env
from test_notify import MailServer, TrapReceiver, mail_params, start

ENT = ".1.3.6.1.4.1.32473.2.51"
DEVICE = ("Simulated Devices", "Loopback", "NT1")


def trap_count(receiver, number):
    return receiver.text().count(ENT + ".1 = INTEGER: %d\t" % number)


def test_usb_port_events_leave_as_mails_and_traps(daemon, root, net):
    server = MailServer(net)
    receiver = TrapReceiver(net, net.client_addr)
    try:
        params = mail_params(net) + ("trapversion_1 = v1\ntrapto_1 = %s\ntrapcommu_1 = trapper\n"
                                     "trapusb = on\nzqn_port = %d\n" % (net.client_addr, usb_env.PLAIN_PORT))
        start(daemon, root, params)
        daemon.wait_for(lambda: usb_env.listening(daemon, usb_env.PLAIN_PORT), what="the USB-server listener")
        server.wait_mails(daemon, 1)  # the restart
        daemon.wait_for(lambda: "Cold Start" in receiver.text(), what="the restart trap")

        def step(trap, status, mails):
            """Waits for the step's trap and its mail; returns the mail's text."""
            daemon.wait_for(lambda: trap_count(receiver, trap) == 1, what="trap %d" % trap)
            mail = server.wait_mails(daemon, mails)[mails - 1]["data"]
            assert "\r\nSubject: qmr QMR-0287A1: %s\r\n" % status in mail, mail
            assert "\r\n=== USB Devices ===" in mail and "\r\n Port  2:\r\n ---------\r\n" in mail, mail
            assert (" Manufacturer : %s\r\n Product      : %s\r\n Serial       : %s\r\n" % DEVICE) in mail, mail
            return mail

        name = usb_env.plug(daemon, "port:2", "loopback", "serial=NT1")
        mail = step(3, "USB devices changed", 2)
        assert " Device status: recently attached\r\n" in mail

        with usb_env.connect(daemon) as c:
            entry, port = usb_env.listed(c, 0x1D6B, 0x0104)
            assert port == 2
            assert c.open(entry, port, user=b"alice").status == 0
            mail = step(5, "USB devices status changed", 3)
            owner = re.search(r" Device status: recently connected by (alice \([0-9.]+\))\r\n", mail)
            assert owner, mail
            assert c.close_device(entry, port).status == 0
            mail = step(6, "USB devices status changed", 4)
            assert " Device status: recently disconnected from %s\r\n" % owner.group(1) in mail, mail

        usb_env.unplug(daemon, name)
        mail = step(4, "USB devices changed", 5)
        assert " Device status: recently detached\r\n" in mail

        text = receiver.text()
        # Each trap carries the port (.2), the event text (.3) and the device (.4, .6, .8).
        for number, event in ((3, "device attached"), (4, "device detached"),
                              (5, "device connected: " + owner.group(1)),
                              (6, "device disconnected: " + owner.group(1))):
            assert '%s.3 = STRING: "%s"' % (ENT, event) in text, (event, text)
        assert text.count("%s.2 = INTEGER: 2\t" % ENT) == 4, text
        assert text.count('%s.4 = STRING: "%s"' % (ENT, DEVICE[0])) == 4, text
        assert text.count('%s.6 = STRING: "%s"' % (ENT, DEVICE[1])) == 4, text
        assert text.count('%s.8 = STRING: "%s"' % (ENT, DEVICE[2])) == 4, text
        # Beside them, at most the start's link event: the first look at the link after
        # the start reports it when it differs from the state assumed before, and its
        # trap leaves when the notification task is already up at that moment.
        assert trap_count(receiver, 17) <= 1, text
        assert text.count("Enterprise Specific Trap (51)") == 4 + trap_count(receiver, 17), text
        assert len(server.mails()) == 5
    finally:
        server.close()
        receiver.close()
    usb_env.clean_exit(daemon)
