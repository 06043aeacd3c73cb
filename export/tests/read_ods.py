#!/usr/bin/env python3
"""Reads a spreadsheet file as an outside reader would and prints what it
finds, one fact a line, for the tests to compare:

  member NAME METHOD SIZE         each archive member in order (stored/deflated)
  mimetype-header NAME_AT TEXT_AT offsets in the first local header
  xml NAME ok|ERROR               every XML member parsed
  manifest PATH TYPE              the manifest's entries in order
  thumbnail FACT                  size, signature, IHDR, CRCs, inflated size
  table NAME                      a table of content.xml (names as JSON)
  column REPEATED                 its column declaration
  row                             a row
  cell TYPE VALUE TEXT            a cell: value-type, office:value (or -), text

With --libreoffice FILE OUTDIR the file is converted to CSV, one file per
sheet, and each sheet is compared with content.xml ("lo-sheet NAME ok"), or
"SKIPPED: libreoffice not installed" is printed."""
import json
import os
import pathlib
import signal
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile
import zlib

NS = {
    "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
    "manifest": "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0",
}


def q(ns, name):
    return "{%s}%s" % (NS[ns], name)


def thumbnail_facts(data):
    yield "size %d" % len(data)
    yield "signature %s" % ("ok" if data[:8] == b"\x89PNG\r\n\x1a\n" else "bad")
    pos, idat, crc_ok = 8, b"", True
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        crc_ok = crc_ok and crc == (zlib.crc32(kind + body) & 0xFFFFFFFF)
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            yield "ihdr %dx%d depth %d colour %d" % (w, h, depth, colour)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    yield "crc %s" % ("ok" if crc_ok else "bad")
    yield "inflated %d" % len(zlib.decompress(idat))


def cell_text(c):
    return "\n".join("".join(p.itertext()) for p in c.findall(q("text", "p")))


def read(path):
    out = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            method = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflated"}.get(
                info.compress_type, str(info.compress_type))
            out.append("member %s %s %d" % (info.filename, method, info.file_size))
        with open(path, "rb") as f:
            head = f.read(30)
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        out.append("mimetype-header %d %d" % (30, 30 + name_len + extra_len))
        for name in z.namelist():
            if name.endswith(".xml"):
                data = z.read(name)
                if not data:
                    out.append("xml %s empty" % name)
                    continue
                try:
                    ET.fromstring(data)
                    out.append("xml %s ok" % name)
                except ET.ParseError as e:
                    out.append("xml %s ERROR %s" % (name, e))
        man = ET.fromstring(z.read("META-INF/manifest.xml"))
        for e in man.findall(q("manifest", "file-entry")):
            out.append("manifest %s %s" % (e.get(q("manifest", "full-path")),
                                           e.get(q("manifest", "media-type")) or "-"))
        for fact in thumbnail_facts(z.read("Thumbnails/thumbnail.png")):
            out.append("thumbnail " + fact)
        content = ET.fromstring(z.read("content.xml"))
        for t in content.iter(q("table", "table")):
            out.append("table " + json.dumps(t.get(q("table", "name"))))
            for c in t.findall(q("table", "table-column")):
                out.append("column %s" % c.get(q("table", "number-columns-repeated")))
            for r in t.findall(q("table", "table-row")):
                out.append("row")
                for c in r.findall(q("table", "table-cell")):
                    out.append("cell %s %s %s" % (c.get(q("office", "value-type")),
                                                  c.get(q("office", "value"), "-"),
                                                  json.dumps(cell_text(c))))
    return out


def sheets_of(path):
    """The tables of content.xml as (name, rows), a cell as (type, value, text)."""
    with zipfile.ZipFile(path) as z:
        content = ET.fromstring(z.read("content.xml"))
    res = []
    for t in content.iter(q("table", "table")):
        rows = [[(c.get(q("office", "value-type")), c.get(q("office", "value")), cell_text(c))
                 for c in r.findall(q("table", "table-cell"))]
                for r in t.findall(q("table", "table-row"))]
        res.append((t.get(q("table", "name")), rows))
    return res


def trimmed(rows):
    rows = [list(r) for r in rows]
    for r in rows:
        while r and r[-1] == "":
            r.pop()
    while rows and not rows[-1]:
        rows.pop()
    return rows


def libreoffice(path, outdir):
    """Converts every sheet to CSV and compares the cells with content.xml."""
    if not shutil.which("libreoffice"):
        return ["SKIPPED: libreoffice not installed"]
    import csv
    os.makedirs(outdir, exist_ok=True)
    # Every sheet to its own file (sheet option -1), UTF-8, comma separated,
    # numbers in full rather than as shown.
    fmt = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"
    profile = pathlib.Path(os.path.abspath(os.path.join(outdir, "lo"))).as_uri()
    # In its own process group, so that nothing of it outlives a time-out.
    proc = subprocess.Popen(["libreoffice", "-env:UserInstallation=" + profile, "--headless",
                             "--convert-to", fmt, "--outdir", outdir, path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        if proc.wait(timeout=240) != 0:
            return ["lo-error exit status %d" % proc.returncode]
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return ["lo-error timed out"]
    base = os.path.splitext(os.path.basename(path))[0]
    out = []
    for name, rows in sheets_of(path):
        f = os.path.join(outdir, "%s-%s.csv" % (base, name))
        if not os.path.exists(f):
            out.append("lo-missing " + json.dumps(name))
            continue
        with open(f, newline="", encoding="utf-8") as fh:
            got = trimmed(csv.reader(fh))
        want = trimmed([[c[2] for c in r] for r in rows])
        for i, r in enumerate(rows):
            for j, (kind, value, _) in enumerate(r):
                if kind == "float" and i < len(got) and j < len(got[i]):
                    try:
                        if float(got[i][j]) == float(value):
                            got[i][j] = want[i][j]
                    except ValueError:
                        pass
        out.append("lo-sheet %s %s" % (json.dumps(name), "ok" if got == want else
                                       "differs: %s != %s" % (json.dumps(got), json.dumps(want))))
    return out


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--libreoffice":
        lines = libreoffice(sys.argv[2], sys.argv[3])
    else:
        lines = read(sys.argv[1])
    sys.stdout.write("".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main()
