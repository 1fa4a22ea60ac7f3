#!/usr/bin/python3
# Makes the workbook fixtures: files written by openpyxl and LibreOffice Calc, and small hand-made packages
# for string escapes and damaged input. Run from anywhere; needs python3-openpyxl and soffice.
import datetime
import os
import shutil
import subprocess
import tempfile
import zipfile

import openpyxl
from openpyxl.styles import Font
from openpyxl.utils.datetime import CALENDAR_MAC_1904

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name):
    return os.path.join(HERE, name)


def rewrite_part(path, part, change):
    with zipfile.ZipFile(path) as z:
        items = [(info, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in items:
            if info.filename == part:
                data = change(data.decode("utf-8")).encode("utf-8")
            z.writestr(info, data)


def openpyxl_kinds():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "CreateUser"
    ws.append(["Email", "FirstName", "Count", "Ratio", "Enabled", "Joined", "Note", None, "Email"])
    ws.append(["ann@example.com", "Ann", 5, 2.5, True, datetime.datetime(2023, 3, 5, 14, 7, 9), "False", None, "dup"])
    ws.append(["bob@example.com", None, -3, 0.1, False, datetime.date(1999, 12, 31), "=1+2", "#N/A", None])
    ws["G3"].data_type = "s"  # a text that looks like a formula stays text
    bold = Font(bold=True)
    for column in "ABCDE":
        ws[column + "4"].font = bold  # a formatted but empty row inside the data
    ws.append([])
    ws["A5"] = "carl@example.com"
    ws["B5"] = "  Carl  "
    ws["C5"] = 0
    ws["D5"] = 1e20
    ws["G5"] = ""
    for row in range(6, 12):  # trailing formatted empty rows
        for column in "ABC":
            ws[column + str(row)].font = bold

    lower = wb.create_sheet("createuser")
    lower.append(["Other"])
    lower.append(["lower-case sheet"])

    header_only = wb.create_sheet("HeaderOnly")
    header_only.append(["Email", "FirstName"])

    sparse = wb.create_sheet("Sparse")
    sparse["A1"] = "A"
    sparse["C1"] = "C"
    sparse["B3"] = 7
    sparse["E7"] = "far"
    wb.save(out("openpyxl_kinds.xlsx"))
    # openpyxl (like Excel and Calc) renames a sheet whose name differs from another only in case; undo that
    # so the reader's exact, case-sensitive match is put to the test.
    rewrite_part(out("openpyxl_kinds.xlsx"), "xl/workbook.xml", lambda xml: xml.replace('name="createuser1"', 'name="createuser"'))

    wb = openpyxl.Workbook()
    wb.epoch = CALENDAR_MAC_1904
    ws = wb.active
    ws.title = "Dates"
    ws.append(["When"])
    ws.append([datetime.datetime(2020, 1, 2, 3, 4, 5)])
    ws.append([datetime.datetime(1904, 1, 1, 0, 0, 0)])
    wb.save(out("openpyxl_1904.xlsx"))


def openpyxl_formulas():
    # openpyxl writes a formula with an empty value: only a spreadsheet program computes it. The sheets are those
    # of the batches, with a formula in a column each reads and one in a column none sends.
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "CreateUser"
    ws.append(["Email", "FirstName", "LastName", "Roles", "DeviceGroups", "Enabled", "TempPassword", "IsIdpUser",
               "IdpUsername", "Password", "Notes"])
    ws.append(["ann@example.com", "Ann", "Lee", '["USER"]', "[]", True, False, False, None, "Pw-1!ann", None])
    ws.append(['=LOWER("BOB@EXAMPLE.COM")', "Bob", "Roe", '["USER"]', "[]", True, False, False, None, "Pw-2!bob",
               None])
    ws.append(["cy@example.com", "Cy", "Poe", '=CONCAT("[","]")', "[]", True, False, False, None, "Pw-3!cy",
               "=B4&C4"])
    remove = wb.create_sheet("DeleteUser")
    remove.append(["UserID"])
    remove.append(["ann@example.com"])
    remove.append(["=CreateUser!A3"])
    remove.append([None])
    remove.append(["cy@example.com"])
    wb.save(out("openpyxl_formulas.xlsx"))


FODS = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:automatic-styles>
  <number:date-style style:name="N1">
   <number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/>
   <number:text>-</number:text><number:day number:style="long"/><number:text> </number:text>
   <number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/>
  </number:date-style>
  <number:boolean-style style:name="N2"><number:boolean/></number:boolean-style>
  <style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
  <style:style style:name="ce2" style:family="table-cell" style:data-style-name="N2"/>
  <style:style style:name="ce3" style:family="table-cell"><style:text-properties fo:font-weight="bold"/></style:style>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
 </office:automatic-styles>
 <office:body><office:spreadsheet>
  %(settings)s
  %(tables)s
 </office:spreadsheet></office:body>
</office:document>
"""

LO_TABLES = """
  <table:table table:name="CreateUser">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Email</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Count</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Enabled</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Joined</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Error</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Joined text</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Rich</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>dana@example.com</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="42"><text:p>42</text:p></table:table-cell>
    <table:table-cell table:style-name="ce2" table:formula="of:=TRUE()" office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>
    <table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2021-06-15T08:30:00"><text:p>2021-06-15 08:30</text:p></table:table-cell>
    <table:table-cell table:formula="of:=NA()" office:value-type="float" office:value="0"><text:p>#N/A</text:p></table:table-cell>
    <table:table-cell table:formula="of:=&quot;ab&quot;&amp;&quot;cd&quot;" office:value-type="string" office:string-value="abcd"><text:p>abcd</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p><text:span text:style-name="T1">Bold</text:span> and plain</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>eve@example.com</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="3.75"><text:p>3.75</text:p></table:table-cell>
    <table:table-cell table:style-name="ce2" table:formula="of:=FALSE()" office:value-type="boolean" office:boolean-value="false"><text:p>FALSE</text:p></table:table-cell>
    <table:table-cell/>
    <table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0"><text:p>#DIV/0!</text:p></table:table-cell>
    <table:table-cell/>
    <table:table-cell office:value-type="string"><text:p>False</text:p></table:table-cell>
   </table:table-row>
   <table:table-row table:number-rows-repeated="5">
    <table:table-cell table:style-name="ce3" table:number-columns-repeated="3"/>
   </table:table-row>
  </table:table>
  <table:table table:name="HeaderOnly">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>UserID</text:p></table:table-cell>
   </table:table-row>
  </table:table>
"""

LO_1904_SETTINGS = """<table:calculation-settings><table:null-date table:date-value="1904-01-01"/></table:calculation-settings>"""

LO_1904_TABLES = """
  <table:table table:name="Dates">
   <table:table-row><table:table-cell office:value-type="string"><text:p>When</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2020-01-02T03:04:00"><text:p>x</text:p></table:table-cell></table:table-row>
  </table:table>
"""


def libreoffice():
    work = tempfile.mkdtemp()
    try:
        for name, settings, tables in (("libreoffice", "", LO_TABLES), ("libreoffice_1904", LO_1904_SETTINGS, LO_1904_TABLES)):
            source = os.path.join(work, name + ".fods")
            with open(source, "w", encoding="utf-8") as f:
                f.write(FODS % {"settings": settings, "tables": tables})
            subprocess.run(["soffice", "-env:UserInstallation=file://" + work + "/profile", "--headless",
                            "--convert-to", "xlsx", "--outdir", work, source], check=True, stdout=subprocess.DEVNULL)
            shutil.copy(os.path.join(work, name + ".xlsx"), out(name + ".xlsx"))
    finally:
        shutil.rmtree(work)


CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>"""

ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>"""

WORKBOOK = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="%s" sheetId="1" r:id="rId1"/></sheets></workbook>"""

WORKBOOK_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>"""

# Cell formats: 0 general, 1 a custom date-time code, 2 a number code whose letters sit in quotes,
# 3 an elapsed-time code in brackets with minutes outside, 4 built-in date 14.
STYLES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="3"><numFmt numFmtId="164" formatCode="d/m/yyyy\\ h:mm"/><numFmt numFmtId="165" formatCode="0.00&quot; days&quot;;[Red]\\-0.00"/><numFmt numFmtId="166" formatCode="[h]:mm"/></numFmts><cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs><cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="164" applyNumberFormat="1"/><xf numFmtId="165" applyNumberFormat="1"/><xf numFmtId="166" applyNumberFormat="1"/><xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>"""

SHARED = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="4"><si><t>Name</t></si><si><r><rPr><b/></rPr><t xml:space="preserve">Hello, </t></r><r><t>world</t></r><rPh sb="0" eb="1"><t>IGNORED</t></rPh></si><si><t>_x005F_x0041_ stays &amp; &lt;literal&gt;</t></si><si><t>tab&#9;and_x000D__x000A_break</t></si></sst>"""

SHEET = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<%(p)sworksheet xmlns%(colon)s%(pn)s="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><%(p)ssheetData>
<%(p)srow><%(p)sc t="s"><%(p)sv>0</%(p)sv></%(p)sc><%(p)sc t="inlineStr"><%(p)sis><%(p)st>Value</%(p)st></%(p)sis></%(p)sc><%(p)sc t="inlineStr"><%(p)sis><%(p)sr><%(p)st>No</%(p)st></%(p)sr><%(p)sr><%(p)st>te</%(p)st></%(p)sr></%(p)sis></%(p)sc></%(p)srow>
<%(p)srow><%(p)sc t="s"><%(p)sv>1</%(p)sv></%(p)sc><%(p)sc s="1"><%(p)sv>44197.5</%(p)sv></%(p)sc><%(p)sc t="inlineStr"><%(p)sis><%(p)st>_x0001_ctl_xD83D__xDE00_</%(p)st></%(p)sis></%(p)sc></%(p)srow>
<%(p)srow r="4"><%(p)sc r="A4" t="s"><%(p)sv>2</%(p)sv></%(p)sc><%(p)sc r="B4" s="2"><%(p)sv>12</%(p)sv></%(p)sc><%(p)sc r="C4" t="str"><%(p)sf>CONCAT("a","b")</%(p)sf><%(p)sv>ab</%(p)sv></%(p)sc></%(p)srow>
<%(p)srow r="5"><%(p)sc r="A5" t="s"><%(p)sv>3</%(p)sv></%(p)sc><%(p)sc r="B5" s="3"><%(p)sv>1.25</%(p)sv></%(p)sc><%(p)sc r="C5" t="d"><%(p)sv>2022-02-03T04:05:06</%(p)sv></%(p)sc></%(p)srow>
<%(p)srow r="6"><%(p)sc r="A6"><%(p)sv><![CDATA[1E3]]></%(p)sv></%(p)sc><%(p)sc r="B6" s="4"><%(p)sv>0.0</%(p)sv></%(p)sc><%(p)sc r="C6" t="e"><%(p)sv>#REF!</%(p)sv></%(p)sc></%(p)srow>
</%(p)ssheetData></%(p)sworksheet>"""


def package(name, sheet_xml, sheet_name="Data", shared=SHARED, styles=STYLES, extra=None, compress=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(out(name), "w", compress) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", WORKBOOK % sheet_name)
        z.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        z.writestr("xl/styles.xml", styles)
        z.writestr("xl/sharedStrings.xml", shared)
        z.writestr("xl/worksheets/sheet1.xml", sheet_xml)
        for part, data in (extra or {}).items():
            z.writestr(part, data)


def sheet(rows, prefix=""):
    head = '<?xml version="1.0" encoding="UTF-8"?>\n<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
    return head + rows + "</sheetData></worksheet>"


def handmade():
    package("handmade.xlsx", SHEET % {"p": "", "colon": "", "pn": ""})
    package("handmade_prefixed.xlsx", SHEET % {"p": "x:", "colon": ":", "pn": "x"})
    with open(out("not_a_zip.xlsx"), "w") as f:
        f.write("Email,FirstName\nann@example.com,Ann\n")
    with zipfile.ZipFile(out("not_xlsx.xlsx"), "w") as z:
        z.writestr("readme.txt", "a zip archive, but no workbook")
    package("malformed_xml.xlsx", sheet('<row r="1"><c r="A1" t="s"><v>0</v></row>'))
    package("shared_index_out_of_range.xlsx", sheet('<row r="1"><c r="A1" t="s"><v>7</v></c></row>'))
    package("huge_row.xlsx", sheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="99999999"><c r="A99999999"><v>1</v></c></row>'))
    package("huge_column.xlsx", sheet('<row r="1"><c r="XFE1"><v>1</v></c></row>'))
    doctype = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;">]>'
               '<worksheet><sheetData><row><c t="inlineStr"><is><t>&lol2;</t></is></c></row></sheetData></worksheet>')
    package("doctype.xlsx", doctype)
    # 20 MB of padding that deflates to a few kilobytes: read with a lower inflate limit, it stands for a bomb.
    padding = "<!--" + " " * (20 << 20) + "-->"
    package("padded.xlsx", sheet('<row><c t="s"><v>0</v></c></row>' + padding))


def compound_file(name, streams):
    """A compound file (CFB, version 3) whose root holds the named streams, each empty: enough for a reader that
    looks at the signature and the directory, as for a workbook saved with a password."""
    import struct
    free, end, fat_sector = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
    header = struct.pack("<8s16sHHHHH6sIIIIIIIII", b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", b"\0" * 16, 0x3E, 3,
                         0xFFFE, 9, 6, b"\0" * 6, 0, 1, 1, 0, 4096, end, 0, end, 0)
    header += struct.pack("<109I", 0, *([free] * 108))
    fat = struct.pack("<128I", fat_sector, end, *([free] * 126))

    def entry(entry_name, kind, child=free, right=free):
        encoded = (entry_name + "\0").encode("utf-16-le")
        return struct.pack("<64sHBBIII16sIQQIII", encoded, len(encoded), kind, 1, free, right, child, b"\0" * 16, 0,
                           0, 0, end if kind == 5 else 0, 0, 0)

    entries = [entry("Root Entry", 5, child=1)]
    for i, stream in enumerate(streams):
        entries.append(entry(stream, 2, right=i + 2 if i + 1 < len(streams) else free))
    while len(entries) % 4:
        entries.append(b"\0" * 128)
    with open(out(name), "wb") as f:
        f.write(header + fat + b"".join(entries))


def hostile():
    # A workbook saved with a password, and an older binary workbook (a compound file too, but not encrypted).
    compound_file("encrypted.xlsx", ["EncryptionInfo", "EncryptedPackage"])
    compound_file("old_binary.xlsx", ["Workbook"])
    # Every entry named with backslashes, as some tools write them.
    with zipfile.ZipFile(out("backslash_names.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        for part, data in (("[Content_Types].xml", CONTENT_TYPES), ("_rels\\.rels", ROOT_RELS),
                           ("xl\\workbook.xml", WORKBOOK % "Data"), ("xl\\_rels\\workbook.xml.rels", WORKBOOK_RELS),
                           ("xl\\styles.xml", STYLES), ("xl\\sharedStrings.xml", SHARED),
                           ("xl\\worksheets\\sheet1.xml", SHEET % {"p": "", "colon": "", "pn": ""})):
            z.writestr(zipfile.ZipInfo(part), data, zipfile.ZIP_DEFLATED)
    # One cell in column XFD widens every one of 2,500 rows to 16,384 cells: 41 million cells from 15 KB.
    package("widened.xlsx", sheet('<row r="1"><c r="XFD1"><v>1</v></c></row>' +
                                  "".join('<row r="%d"><c r="A%d"><v>1</v></c></row>' % (r, r) for r in range(2, 2502))))


if __name__ == "__main__":
    import sys
    # "hostile" makes only the packages made by hand, which need neither openpyxl nor soffice.
    if sys.argv[1:] != ["hostile"]:
        openpyxl_kinds()
        openpyxl_formulas()
        libreoffice()
        handmade()
    hostile()
