#!/usr/bin/env bash
# Makes the xlsx harnesses' seeds from the workbook fixtures: whole packages, and the sheet, shared strings and
# styles parts joined by two NUL bytes; and the handset list harness's from its fixture. Usage: make-seeds.sh <folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../data/workbook"
out=$1
mkdir -p "$out/xlsx_package" "$out/xlsx_parts" "$out/handsets"
cp "$here/../data/operations/handsets.xml" "$out/handsets/"
for book in "$fixtures"/*.xlsx; do
    name=$(basename "$book" .xlsx)
    # Built to hit the limits, these cost a second or more a run and would slow every mutation of them.
    [[ "$name" == padded || "$name" == widened ]] && continue
    cp "$book" "$out/xlsx_package/"
    unzip -l "$book" >/dev/null 2>&1 || continue
    {
        unzip -p "$book" xl/worksheets/sheet1.xml 2>/dev/null || true
        printf '\0\0'
        unzip -p "$book" xl/sharedStrings.xml 2>/dev/null || true
        printf '\0\0'
        unzip -p "$book" xl/styles.xml 2>/dev/null || true
    } >"$out/xlsx_parts/$name"
done

# Small packages of the shapes that the reader caps or refuses: lists at and past their caps, one tag with many
# attributes, cell formats in compatibility blocks, two entries naming one part. Deflate keeps them small.
/usr/bin/python3 - "$out" <<'PYTHON'
import sys
import warnings
import zipfile

out = sys.argv[1]
main = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
rels_ns = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
kind = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
header = '<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>'
dated = '<row r="2"><c r="A2" s="1"><v>45000</v></c></row>'
block = ('<mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">'
         '<mc:Choice Requires="hs"><xf numFmtId="0"/></mc:Choice><mc:Fallback><xf numFmtId="14"/></mc:Fallback>'
         '</mc:AlternateContent>')


def package(name, sheets='<sheet name="Data" sheetId="1" r:id="rId1"/>', rows=header + dated,
            styles='<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>', extra=()):
    files = [
        ("_rels/.rels", f'<Relationships {rels_ns}><Relationship Id="rId1" Type="{kind}officeDocument" '
                        'Target="xl/workbook.xml"/></Relationships>'),
        ("xl/workbook.xml", f'<workbook {main} xmlns:r="r"><sheets>{sheets}</sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", f'<Relationships {rels_ns}><Relationship Id="rId1" Type="{kind}worksheet" '
                                       f'Target="worksheets/sheet1.xml"/><Relationship Id="rId3" Type="{kind}styles" '
                                       'Target="styles.xml"/></Relationships>'),
        ("xl/worksheets/sheet1.xml", f'<worksheet {main}><sheetData>{rows}</sheetData></worksheet>'),
        ("xl/styles.xml", f'<styleSheet {main}>{styles}</styleSheet>'),
    ] + list(extra)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Python warns of a duplicate name, which is the point of one seed
        with zipfile.ZipFile(f"{out}/xlsx_package/{name}", "w", zipfile.ZIP_DEFLATED) as book:
            for entry, content in files:
                book.writestr(entry, content)


other = f'<worksheet {main}><sheetData>{header}</sheetData></worksheet>'
package("hostile-sheets", sheets='<sheet name="Data" sheetId="1" r:id="rId1"/>' + '<sheet name="x" r:id="rId9"/>' * 10000)
package("hostile-cell-formats", styles="<cellXfs>" + '<xf numFmtId="14"/>' * 64001 + "</cellXfs>")
package("hostile-attributes", rows=header + '<row r="2"><c r="A2"' + ' a=""' * 1001 + '><v>1</v></c></row>')
package("alternate-content", styles=f'<cellXfs><xf numFmtId="0"/>{block}<xf numFmtId="14"/></cellXfs>',
        rows=header + '<row r="2"><c r="A2" s="1"><v>45000</v></c><c r="B2" s="2"><v>45000</v></c></row>')
package("duplicate-part", extra=[("xl/worksheets/sheet1.xml", other)])
package("duplicate-part-case", extra=[("xl/worksheets/Sheet1.xml", other)])

# The parts harness: a sheet, shared strings and styles joined by two NUL bytes.
with open(f"{out}/xlsx_parts/alternate-content", "w") as seed:
    seed.write(f'<worksheet {main}><sheetData>{header}<row r="2"><c r="A2" s="1"><v>45000</v></c></row>'
               f'</sheetData></worksheet>\0\0<sst {main}/>\0\0<styleSheet {main}><cellXfs><xf numFmtId="0"/>{block}'
               '</cellXfs></styleSheet>')
with open(f"{out}/xlsx_parts/hostile-attributes", "w") as seed:
    seed.write(f'<worksheet {main}><sheetData>{header}<row r="2"><c r="A2"' + ' a=""' * 1001 +
               f'><v>1</v></c></row></sheetData></worksheet>\0\0<sst {main}/>\0\0<styleSheet {main}/>')
PYTHON
