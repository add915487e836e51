"""The German message catalogue covers the texts of the settings, monitoring, download and
information pages: every msgid that xgettext finds in their handlers (getmuText) and every ML/Ml
marker of their templates has a German msgstr, and no entry is fuzzy. Over the whole product:
every text marked for translation (templates, getmuText and N_ in the sources, the option
labels of the parameters marked translated) has one."""
import glob
import os
import re
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = ["web/pages_net.cpp", "web/pages_moni.cpp", "web/custom.cpp", "web/pages_load.cpp"]
TEMPLATES = (glob.glob(os.path.join(REPO, "romfs/templates/network/*.html")) +
             glob.glob(os.path.join(REPO, "romfs/templates/device/*.html")) +
             glob.glob(os.path.join(REPO, "romfs/templates/info/*.html")) +
             [os.path.join(REPO, "romfs/templates/maintenance/backup.html"),
              os.path.join(REPO, "romfs/templates/inc/nav.html")])


def po_entries(path):
    """msgid -> msgstr of a catalogue, and the fuzzy msgids."""
    r = subprocess.run(["msgattrib", "--only-fuzzy", "--no-wrap", path], capture_output=True, text=True,
                       check=True)
    fuzzy = re.findall(r'^msgid "(.*)"$', r.stdout, re.M)
    entries = dict(re.findall(r'^msgid "((?:[^"\\]|\\.)*)"\nmsgstr "((?:[^"\\]|\\.)*)"$',
                              open(path, encoding="utf-8").read(), re.M))
    return entries, [f for f in fuzzy if f]


def source_msgids():
    r = subprocess.run(["xgettext", "-k", "-kgetmuText", "--language=C++", "--no-wrap", "--omit-header",
                        "-o", "-"] + SOURCES, capture_output=True, text=True, check=True, cwd=REPO)
    return [m for m in re.findall(r'^msgid "((?:[^"\\]|\\.)*)"$', r.stdout, re.M) if m]


def template_msgids():
    ids = []
    for path in TEMPLATES:
        ids += re.findall(r'M[Ll]\("((?:[^"\\]|\\.)*)"\)', open(path, encoding="utf-8").read())
    return ids


def test_german_catalogue_has_every_page_text():
    entries, fuzzy = po_entries(os.path.join(REPO, "romfs/locale/de.po"))
    assert fuzzy == []
    ids = source_msgids() + template_msgids()
    assert "Backup monitoring data..." in ids and "Relay control" in ids
    missing = sorted({i for i in ids if not entries.get(i)})
    assert missing == []


def test_catalogues_compile_cleanly():
    for lang in ("de", "en"):
        subprocess.run(["msgfmt", "--check", "-o", "/dev/null", os.path.join(REPO, "romfs/locale/%s.po" % lang)],
                       check=True)


PRODUCT_DIRS = ("core", "daemon", "net", "notify", "snmp", "usbserver", "web", "wireless")


def translated_option_labels():
    """The labels of the option tables that parameters marked "translated" use (a row
    without a label shows its keyword)."""
    tables = {}
    with open(os.path.join(REPO, "core/param_options.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("@"):
                fields = line.rstrip("\n").split("\t")
                tables.setdefault(fields[0], []).append(fields[2] or fields[1])
    labels = set()
    with open(os.path.join(REPO, "core/params.tsv"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if line.startswith("#") or len(fields) < 6:
                continue
            if "translated" in fields[5].split(",") and fields[3].startswith("@"):
                labels |= set(tables[fields[3]])
    return labels


def marked_source_msgids():
    sources = sorted(p for d in PRODUCT_DIRS for p in glob.glob(os.path.join(REPO, d, "**/*.cpp"), recursive=True))
    # With its header the output keeps texts beyond ASCII ("°C"); without it, xgettext
    # drops their bytes.
    r = subprocess.run(["xgettext", "-k", "-kgetmuText", "-kN_", "--language=C++", "--from-code=UTF-8",
                        "--no-wrap", "-o", "-"] + sources,
                       capture_output=True, text=True, check=True, cwd=REPO,
                       env=dict(os.environ, LC_ALL="C.UTF-8"))
    return {m for m in re.findall(r'^msgid "((?:[^"\\]|\\.)*)"$', r.stdout, re.M) if m}


def every_template_msgid():
    ids = set()
    for path in glob.glob(os.path.join(REPO, "romfs/templates/**/*"), recursive=True):
        if path.endswith((".html", ".js")):
            ids |= set(re.findall(r'M[Ll]\("((?:[^"\\]|\\.)*)"\)', open(path, encoding="utf-8").read()))
    return ids


def test_german_catalogue_has_every_text_marked_for_translation():
    entries, _ = po_entries(os.path.join(REPO, "romfs/locale/de.po"))
    labels = translated_option_labels()
    sources = marked_source_msgids()
    # The sets reach the texts that once went missing: option labels of Notifications
    # and Relay, the mail status texts and the relay's event names.
    assert {"Monday", "Daily", "any USB port", "TCP protection"} <= labels
    assert {"No error", "Initialized", "Network connection interrupted"} <= sources
    missing = sorted(i for i in labels | sources | every_template_msgid() if not entries.get(i))
    assert missing == []
