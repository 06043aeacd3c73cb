// The fixed texts of the spreadsheet package: the tree's directories and
// empty files, the fixed members, the start and end of content.xml, and the
// thumbnail picture. The member texts are written exactly as they stand here.
#include "export/ods.hpp"

namespace ods {

// Paths are relative to the package root and listed parent first, since making
// "Configurations2/images/Bitmaps" one level at a time fails unless "Configurations2" and then
// "Configurations2/images" exist. Three entries also hold files named elsewhere here:
// "Configurations2/accelerator" takes current.xml, "META-INF" the manifest and "Thumbnails" the
// picture, so the tree must be made before those files are opened. Apart from "META-INF", each
// directory has its own entry in the manifest text, written there with a trailing slash, so adding
// or renaming one means changing both places. The vector is built during static initialization, so
// initializers in other source files must not rely on it.
const std::vector<std::string> dirs{"Configurations2",
                                    "Configurations2/toolpanel",
                                    "Configurations2/menubar",
                                    "Configurations2/toolbar",
                                    "Configurations2/progressbar",
                                    "Configurations2/floater",
                                    "Configurations2/images",
                                    "Configurations2/images/Bitmaps",
                                    "Configurations2/statusbar",
                                    "Configurations2/popupmenu",
                                    "Configurations2/accelerator",
                                    "META-INF",
                                    "Thumbnails"};

// Both paths also appear in the manifest text, so both have to be present in the packed archive
// even though one has no content. The first needs "Configurations2/accelerator" from dirs to exist
// before it can be created. "content.xml" is only a placeholder at this stage: its real text is
// content_header, then the XML of the sheets, then content_footer. Creating the empty files
// therefore has to come before content.xml is filled, because truncating it afterwards would lose
// the sheets.
const std::vector<std::string> zero_len_files{"Configurations2/accelerator/current.xml",
                                              "content.xml"};

const std::vector<member> files{
    {"META-INF/manifest.xml",
     {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
      "\n",
      " <manifest:file-entry manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet"
      "\" manifest:version=\"1.2\" manifest:full-path=\"/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/status"
      "bar/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/accele"
      "rator/current.xml\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/accele"
      "rator/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/floate"
      "r/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/popupm"
      "enu/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/progre"
      "ssbar/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/toolpa"
      "nel/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/menuba"
      "r/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/toolba"
      "r/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/images"
      "/Bitmaps/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Configurations2/images"
      "/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"application/vnd.sun.xml.ui.configuration\" man"
      "ifest:full-path=\"Configurations2/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"text/xml\" manifest:full-path=\"content.xml\"/"
      ">\n",
      " <manifest:file-entry manifest:media-type=\"text/xml\" manifest:full-path=\"styles.xml\"/>"
      "\n",
      " <manifest:file-entry manifest:media-type=\"text/xml\" manifest:full-path=\"meta.xml\"/>\n",
      " <manifest:file-entry manifest:media-type=\"image/png\" manifest:full-path=\"Thumbnails/th"
      "umbnail.png\"/>\n",
      " <manifest:file-entry manifest:media-type=\"\" manifest:full-path=\"Thumbnails/\"/>\n",
      " <manifest:file-entry manifest:media-type=\"text/xml\" manifest:full-path=\"settings.xml\""
      "/>\n",
      "</manifest:manifest>\n"}},
    {"styles.xml",
     {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<office:document-styles xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" xmlns:text=\"urn:oasis:nam"
      "es:tc:opendocument:xmlns:text:1.0\" xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:ta"
      "ble:1.0\" xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:fo=\"urn:"
      "oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" xmlns:xlink=\"http://www.w3.org/"
      "1999/xlink\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:meta=\"urn:oasis:names:tc"
      ":opendocument:xmlns:meta:1.0\" xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datast"
      "yle:1.0\" xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" xm"
      "lns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" xmlns:chart=\"urn:oas"
      "is:names:tc:opendocument:xmlns:chart:1.0\" xmlns:dr3d=\"urn:oasis:names:tc:opendocument:xm"
      "lns:dr3d:1.0\" xmlns:math=\"http://www.w3.org/1998/Math/MathML\" xmlns:form=\"urn:oasis:na"
      "mes:tc:opendocument:xmlns:form:1.0\" xmlns:script=\"urn:oasis:names:tc:opendocument:xmlns:"
      "script:1.0\" xmlns:ooo=\"http://openoffice.org/2004/office\" xmlns:ooow=\"http://openoffic"
      "e.org/2004/writer\" xmlns:oooc=\"http://openoffice.org/2004/calc\" xmlns:dom=\"http://www."
      "w3.org/2001/xml-events\" xmlns:rpt=\"http://openoffice.org/2005/report\" xmlns:of=\"urn:oa"
      "sis:names:tc:opendocument:xmlns:of:1.2\" xmlns:xhtml=\"http://www.w3.org/1999/xhtml\" xmln"
      "s:grddl=\"http://www.w3.org/2003/g/data-view#\" xmlns:tableooo=\"http://openoffice.org/200"
      "9/table\" xmlns:css3t=\"http://www.w3.org/TR/css3-text/\" office:version=\"1.2\" grddl:tra"
      "nsformation=\"http://docs.oasis-open.org/office/1.2/xslt/odf2rdf.xsl\">",
      "<office:font-face-decls>",
      "<style:font-face style:name=\"Arial\" svg:font-family=\"Arial\" style:font-family-generic="
      "\"swiss\" style:font-pitch=\"variable\"/>",
      "<style:font-face style:name=\"DejaVu Sans\" svg:font-family=\"&apos;DejaVu Sans&apos;\" st"
      "yle:font-family-generic=\"system\" style:font-pitch=\"variable\"/>",
      "<style:font-face style:name=\"Droid Sans Fallback\" svg:font-family=\"&apos;Droid Sans Fal"
      "lback&apos;\" style:font-family-generic=\"system\" style:font-pitch=\"variable\"/>",
      "<style:font-face style:name=\"Lohit Hindi\" svg:font-family=\"&apos;Lohit Hindi&apos;\" st"
      "yle:font-family-generic=\"system\" style:font-pitch=\"variable\"/>",
      "</office:font-face-decls>",
      "<office:styles>",
      "<style:default-style style:family=\"table-cell\"><style:paragraph-properties style:tab-sto"
      "p-distance=\"0.5in\"/>",
      "<style:text-properties style:font-name=\"Arial\" fo:language=\"en\" fo:country=\"US\" styl"
      "e:font-name-asian=\"DejaVu Sans\" style:language-asian=\"zh\" style:country-asian=\"CN\" s"
      "tyle:font-name-complex=\"DejaVu Sans\" style:language-complex=\"hi\" style:country-complex"
      "=\"IN\"/></style:default-style>",
      "<number:number-style style:name=\"N0\"><number:number number:min-integer-digits=\"1\"/></n"
      "umber:number-style>",
      "<number:currency-style style:name=\"N104P0\" style:volatile=\"true\">",
      "<number:currency-symbol number:language=\"en\" number:country=\"US\">$</number:currency-sy"
      "mbol><number:number number:decimal-places=\"2\" number:min-integer-digits=\"1\" number:gro"
      "uping=\"true\"/>",
      "</number:currency-style>",
      "<number:currency-style style:name=\"N104\"><style:text-properties fo:color=\"#ff0000\"/><n"
      "umber:text>-</number:text>",
      "<number:currency-symbol number:language=\"en\" number:country=\"US\">$</number:currency-sy"
      "mbol><number:number number:decimal-places=\"2\" number:min-integer-digits=\"1\" number:gro"
      "uping=\"true\"/>",
      "<style:map style:condition=\"value()&gt;=0\" style:apply-style-name=\"N104P0\"/></number:c"
      "urrency-style>",
      "<style:style style:name=\"Default\" style:family=\"table-cell\"><style:text-properties sty"
      "le:font-name-asian=\"Droid Sans Fallback\" style:font-name-complex=\"Lohit Hindi\"/></styl"
      "e:style>",
      "<style:style style:name=\"Result\" style:family=\"table-cell\" style:parent-style-name=\"D"
      "efault\"><style:text-properties fo:font-style=\"italic\" style:text-underline-style=\"soli"
      "d\" style:text-underline-width=\"auto\" style:text-underline-color=\"font-color\" fo:font-"
      "weight=\"bold\"/></style:style>",
      "<style:style style:name=\"Result2\" style:family=\"table-cell\" style:parent-style-name=\""
      "Result\" style:data-style-name=\"N104\"/>",
      "<style:style style:name=\"Heading\" style:family=\"table-cell\" style:parent-style-name=\""
      "Default\"><style:table-cell-properties style:text-align-source=\"fix\" style:repeat-conten"
      "t=\"false\"/><style:paragraph-properties fo:text-align=\"center\"/><style:text-properties "
      "fo:font-size=\"16pt\" fo:font-style=\"italic\" fo:font-weight=\"bold\"/></style:style>",
      "<style:style style:name=\"Heading1\" style:family=\"table-cell\" style:parent-style-name="
      "\"Heading\"><style:table-cell-properties style:rotation-angle=\"90\"/></style:style>",
      "</office:styles>",
      "<office:automatic-styles>",
      "<style:page-layout style:name=\"Mpm1\"><style:page-layout-properties style:writing-mode=\""
      "lr-tb\"/>",
      "<style:header-style><style:header-footer-properties fo:min-height=\"0.2957in\" fo:margin-l"
      "eft=\"0in\" fo:margin-right=\"0in\" fo:margin-bottom=\"0.0984in\"/></style:header-style>",
      "<style:footer-style><style:header-footer-properties fo:min-height=\"0.2957in\" fo:margin-l"
      "eft=\"0in\" fo:margin-right=\"0in\" fo:margin-top=\"0.0984in\"/></style:footer-style></sty"
      "le:page-layout>",
      "<style:page-layout style:name=\"Mpm2\"><style:page-layout-properties style:writing-mode=\""
      "lr-tb\"/>",
      "<style:header-style><style:header-footer-properties fo:min-height=\"0.2957in\" fo:margin-l"
      "eft=\"0in\" fo:margin-right=\"0in\" fo:margin-bottom=\"0.0984in\" fo:border=\"0.0346in sol"
      "id #000000\" fo:padding=\"0.0071in\" fo:background-color=\"#c0c0c0\"><style:background-ima"
      "ge/></style:header-footer-properties></style:header-style>",
      "<style:footer-style><style:header-footer-properties fo:min-height=\"0.2957in\" fo:margin-l"
      "eft=\"0in\" fo:margin-right=\"0in\" fo:margin-top=\"0.0984in\" fo:border=\"0.0346in solid "
      "#000000\" fo:padding=\"0.0071in\" fo:background-color=\"#c0c0c0\"><style:background-image/"
      "></style:header-footer-properties></style:footer-style></style:page-layout>",
      "</office:automatic-styles>",
      "<office:master-styles>",
      "<style:master-page style:name=\"Default\" style:page-layout-name=\"Mpm1\">",
      "<style:header><text:p><text:sheet-name>?\?\?</text:sheet-name></text:p></style:header><style"
      ":header-left style:display=\"false\"/>",
      "<style:footer><text:p>Page <text:page-number>1</text:page-number></text:p></style:footer><"
      "style:footer-left style:display=\"false\"/>",
      "</style:master-page>",
      "<style:master-page style:name=\"Report\" style:page-layout-name=\"Mpm2\">",
      "<style:header><style:region-left><text:p><text:sheet-name>?\?\?</text:sheet-name> (<text:tit"
      "le>?\?\?</text:title>)</text:p></style:region-left>",
      "<style:region-right><text:p><text:date style:data-style-name=\"N2\" text:date-value=\"2011"
      "-09-06\">09/06/2011</text:date>, <text:time>20:48:51</text:time></text:p></style:region-ri"
      "ght></style:header>",
      "<style:header-left style:display=\"false\"/>",
      "<style:footer><text:p>Page <text:page-number>1</text:page-number> / <text:page-count>99</t"
      "ext:page-count></text:p></style:footer>",
      "<style:footer-left style:display=\"false\"/>",
      "</style:master-page>",
      "</office:master-styles>",
      "</office:document-styles>\n"}},
    {"settings.xml",
     {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<office:document-settings xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0"
      "\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:config=\"urn:oasis:names:tc:opendocu"
      "ment:xmlns:config:1.0\" xmlns:ooo=\"http://openoffice.org/2004/office\" office:version=\"1"
      ".2\">",
      "<office:settings><config:config-item-set config:name=\"ooo:view-settings\">",
      "<config:config-item config:name=\"VisibleAreaTop\" config:type=\"int\">0</config:config-it"
      "em><config:config-item config:name=\"VisibleAreaLeft\" config:type=\"int\">0</config:confi"
      "g-item><config:config-item config:name=\"VisibleAreaWidth\" config:type=\"int\">4516</conf"
      "ig:config-item><config:config-item config:name=\"VisibleAreaHeight\" config:type=\"int\">1"
      "799</config:config-item>",
      "<config:config-item-map-indexed config:name=\"Views\"><config:config-item-map-entry><confi"
      "g:config-item config:name=\"ViewId\" config:type=\"string\">view1</config:config-item>",
      "<config:config-item-map-named config:name=\"Tables\">",
      "<config:config-item-map-entry config:name=\"Sheet1\"><config:config-item config:name=\"Cur"
      "sorPositionX\" config:type=\"int\">0</config:config-item><config:config-item config:name="
      "\"CursorPositionY\" config:type=\"int\">0</config:config-item><config:config-item config:n"
      "ame=\"HorizontalSplitMode\" config:type=\"short\">0</config:config-item><config:config-ite"
      "m config:name=\"VerticalSplitMode\" config:type=\"short\">0</config:config-item><config:co"
      "nfig-item config:name=\"HorizontalSplitPosition\" config:type=\"int\">0</config:config-ite"
      "m><config:config-item config:name=\"VerticalSplitPosition\" config:type=\"int\">0</config:"
      "config-item><config:config-item config:name=\"ActiveSplitRange\" config:type=\"short\">2</"
      "config:config-item><config:config-item config:name=\"PositionLeft\" config:type=\"int\">0<"
      "/config:config-item><config:config-item config:name=\"PositionRight\" config:type=\"int\">"
      "0</config:config-item><config:config-item config:name=\"PositionTop\" config:type=\"int\">"
      "0</config:config-item><config:config-item config:name=\"PositionBottom\" config:type=\"int"
      "\">0</config:config-item><config:config-item config:name=\"ZoomType\" config:type=\"short"
      "\">0</config:config-item><config:config-item config:name=\"ZoomValue\" config:type=\"int\""
      ">100</config:config-item><config:config-item config:name=\"PageViewZoomValue\" config:type"
      "=\"int\">60</config:config-item><config:config-item config:name=\"ShowGrid\" config:type="
      "\"boolean\">true</config:config-item></config:config-item-map-entry>",
      "<config:config-item-map-entry config:name=\"Sheet2\"><config:config-item config:name=\"Cur"
      "sorPositionX\" config:type=\"int\">0</config:config-item><config:config-item config:name="
      "\"CursorPositionY\" config:type=\"int\">4</config:config-item><config:config-item config:n"
      "ame=\"HorizontalSplitMode\" config:type=\"short\">0</config:config-item><config:config-ite"
      "m config:name=\"VerticalSplitMode\" config:type=\"short\">0</config:config-item><config:co"
      "nfig-item config:name=\"HorizontalSplitPosition\" config:type=\"int\">0</config:config-ite"
      "m><config:config-item config:name=\"VerticalSplitPosition\" config:type=\"int\">0</config:"
      "config-item><config:config-item config:name=\"ActiveSplitRange\" config:type=\"short\">2</"
      "config:config-item><config:config-item config:name=\"PositionLeft\" config:type=\"int\">0<"
      "/config:config-item><config:config-item config:name=\"PositionRight\" config:type=\"int\">"
      "0</config:config-item><config:config-item config:name=\"PositionTop\" config:type=\"int\">"
      "0</config:config-item><config:config-item config:name=\"PositionBottom\" config:type=\"int"
      "\">0</config:config-item><config:config-item config:name=\"ZoomType\" config:type=\"short"
      "\">0</config:config-item><config:config-item config:name=\"ZoomValue\" config:type=\"int\""
      ">100</config:config-item><config:config-item config:name=\"PageViewZoomValue\" config:type"
      "=\"int\">60</config:config-item><config:config-item config:name=\"ShowGrid\" config:type="
      "\"boolean\">true</config:config-item></config:config-item-map-entry>",
      "</config:config-item-map-named>",
      "<config:config-item config:name=\"ActiveTable\" config:type=\"string\">Sheet2</config:conf"
      "ig-item><config:config-item config:name=\"HorizontalScrollbarWidth\" config:type=\"int\">2"
      "70</config:config-item><config:config-item config:name=\"ZoomType\" config:type=\"short\">"
      "0</config:config-item><config:config-item config:name=\"ZoomValue\" config:type=\"int\">10"
      "0</config:config-item><config:config-item config:name=\"PageViewZoomValue\" config:type=\""
      "int\">60</config:config-item><config:config-item config:name=\"ShowPageBreakPreview\" conf"
      "ig:type=\"boolean\">false</config:config-item><config:config-item config:name=\"ShowZeroVa"
      "lues\" config:type=\"boolean\">true</config:config-item><config:config-item config:name=\""
      "ShowNotes\" config:type=\"boolean\">true</config:config-item><config:config-item config:na"
      "me=\"ShowGrid\" config:type=\"boolean\">true</config:config-item><config:config-item confi"
      "g:name=\"GridColor\" config:type=\"long\">12632256</config:config-item><config:config-item"
      " config:name=\"ShowPageBreaks\" config:type=\"boolean\">true</config:config-item><config:c"
      "onfig-item config:name=\"HasColumnRowHeaders\" config:type=\"boolean\">true</config:config"
      "-item><config:config-item config:name=\"HasSheetTabs\" config:type=\"boolean\">true</confi"
      "g:config-item><config:config-item config:name=\"IsOutlineSymbolsSet\" config:type=\"boolea"
      "n\">true</config:config-item><config:config-item config:name=\"IsSnapToRaster\" config:typ"
      "e=\"boolean\">false</config:config-item><config:config-item config:name=\"RasterIsVisible"
      "\" config:type=\"boolean\">false</config:config-item><config:config-item config:name=\"Ras"
      "terResolutionX\" config:type=\"int\">1270</config:config-item><config:config-item config:n"
      "ame=\"RasterResolutionY\" config:type=\"int\">1270</config:config-item><config:config-item"
      " config:name=\"RasterSubdivisionX\" config:type=\"int\">1</config:config-item><config:conf"
      "ig-item config:name=\"RasterSubdivisionY\" config:type=\"int\">1</config:config-item><conf"
      "ig:config-item config:name=\"IsRasterAxisSynchronized\" config:type=\"boolean\">true</conf"
      "ig:config-item>",
      "</config:config-item-map-entry></config:config-item-map-indexed></config:config-item-set>",
      "<config:config-item-set config:name=\"ooo:configuration-settings\">",
      "<config:config-item config:name=\"IsKernAsianPunctuation\" config:type=\"boolean\">false</"
      "config:config-item><config:config-item config:name=\"IsRasterAxisSynchronized\" config:typ"
      "e=\"boolean\">true</config:config-item><config:config-item config:name=\"LinkUpdateMode\" "
      "config:type=\"short\">3</config:config-item><config:config-item config:name=\"SaveVersionO"
      "nClose\" config:type=\"boolean\">false</config:config-item><config:config-item config:name"
      "=\"AllowPrintJobCancel\" config:type=\"boolean\">true</config:config-item><config:config-i"
      "tem config:name=\"HasSheetTabs\" config:type=\"boolean\">true</config:config-item><config:"
      "config-item config:name=\"ShowPageBreaks\" config:type=\"boolean\">true</config:config-ite"
      "m><config:config-item config:name=\"RasterResolutionX\" config:type=\"int\">1270</config:c"
      "onfig-item><config:config-item config:name=\"PrinterSetup\" config:type=\"base64Binary\"/>"
      "<config:config-item config:name=\"RasterResolutionY\" config:type=\"int\">1270</config:con"
      "fig-item><config:config-item config:name=\"LoadReadonly\" config:type=\"boolean\">false</c"
      "onfig:config-item><config:config-item config:name=\"RasterSubdivisionX\" config:type=\"int"
      "\">1</config:config-item><config:config-item config:name=\"ShowNotes\" config:type=\"boole"
      "an\">true</config:config-item><config:config-item config:name=\"ShowZeroValues\" config:ty"
      "pe=\"boolean\">true</config:config-item><config:config-item config:name=\"RasterSubdivisio"
      "nY\" config:type=\"int\">1</config:config-item><config:config-item config:name=\"ApplyUser"
      "Data\" config:type=\"boolean\">true</config:config-item><config:config-item config:name=\""
      "GridColor\" config:type=\"long\">12632256</config:config-item><config:config-item config:n"
      "ame=\"RasterIsVisible\" config:type=\"boolean\">false</config:config-item><config:config-i"
      "tem config:name=\"IsSnapToRaster\" config:type=\"boolean\">false</config:config-item><conf"
      "ig:config-item config:name=\"PrinterName\" config:type=\"string\"/><config:config-item con"
      "fig:name=\"ShowGrid\" config:type=\"boolean\">true</config:config-item><config:config-item"
      " config:name=\"CharacterCompressionType\" config:type=\"short\">0</config:config-item><con"
      "fig:config-item config:name=\"HasColumnRowHeaders\" config:type=\"boolean\">true</config:c"
      "onfig-item><config:config-item config:name=\"IsOutlineSymbolsSet\" config:type=\"boolean\""
      ">true</config:config-item><config:config-item config:name=\"AutoCalculate\" config:type=\""
      "boolean\">true</config:config-item><config:config-item config:name=\"IsDocumentShared\" co"
      "nfig:type=\"boolean\">false</config:config-item><config:config-item config:name=\"UpdateFr"
      "omTemplate\" config:type=\"boolean\">true</config:config-item>",
      "</config:config-item-set></office:settings></office:document-settings>\n"}},
    {"mimetype", {"application/vnd.oasis.opendocument.spreadsheet"}},
    {"meta.xml",
     {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<office:document-meta xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" xm"
      "lns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" x"
      "mlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\" xmlns:ooo=\"http://openoffice"
      ".org/2004/office\" xmlns:grddl=\"http://www.w3.org/2003/g/data-view#\" office:version=\"1."
      "2\" grddl:transformation=\"http://docs.oasis-open.org/office/1.2/xslt/odf2rdf.xsl\">",
      "<office:meta><meta:initial-creator></meta:initial-creator>",
      "<meta:creation-date>2011-09-06T20:46:23</meta:creation-date><dc:date>2011-09-06T20:48:51</"
      "dc:date>",
      "<dc:creator></dc:creator><meta:editing-duration>PT2M29S</meta:editing-duration>",
      "<meta:editing-cycles>1</meta:editing-cycles>",
      "<meta:document-statistic meta:table-count=\"3\" meta:cell-count=\"10\" meta:object-count="
      "\"0\"/>",
      "<meta:generator>LibreOffice/3.3$Linux LibreOffice_project/330m19$Build-301</meta:generator"
      ">",
      "</office:meta></office:document-meta>\n"}},
};

// Three elements are left open at the end: office:document-content, office:body and
// office:spreadsheet. Whatever follows must be complete sheet elements and then content_footer, or
// the XML is not well formed. The namespace prefixes are declared on the root, so generated sheets
// can use table:, text: and office: without declaring them again. The automatic styles co1, ro1
// and ta1 are the column, row and table styles that generated elements can name; renaming one here
// breaks references to it. ta1 also depends on styles.xml, where the master page "Default"
// supplies a header with the sheet name and a footer with the page number.
const std::string_view content_header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" xmlns:text=\"urn:oasis:na"
    "mes:tc:opendocument:xmlns:text:1.0\" xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:t"
    "able:1.0\" xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:fo=\"urn"
    ":oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" xmlns:xlink=\"http://www.w3.org"
    "/1999/xlink\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:meta=\"urn:oasis:names:t"
    "c:opendocument:xmlns:meta:1.0\" xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datas"
    "tyle:1.0\" xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" x"
    "mlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" xmlns:chart=\"urn:oa"
    "sis:names:tc:opendocument:xmlns:chart:1.0\" xmlns:dr3d=\"urn:oasis:names:tc:opendocument:x"
    "mlns:dr3d:1.0\" xmlns:math=\"http://www.w3.org/1998/Math/MathML\" xmlns:form=\"urn:oasis:n"
    "ames:tc:opendocument:xmlns:form:1.0\" xmlns:script=\"urn:oasis:names:tc:opendocument:xmlns"
    ":script:1.0\" xmlns:ooo=\"http://openoffice.org/2004/office\" xmlns:ooow=\"http://openoffi"
    "ce.org/2004/writer\" xmlns:oooc=\"http://openoffice.org/2004/calc\" xmlns:dom=\"http://www"
    ".w3.org/2001/xml-events\" xmlns:xforms=\"http://www.w3.org/2002/xforms\" xmlns:xsd=\"http:"
    "//www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmln"
    "s:rpt=\"http://openoffice.org/2005/report\" xmlns:of=\"urn:oasis:names:tc:opendocument:xml"
    "ns:of:1.2\" xmlns:xhtml=\"http://www.w3.org/1999/xhtml\" xmlns:grddl=\"http://www.w3.org/2"
    "003/g/data-view#\" xmlns:tableooo=\"http://openoffice.org/2009/table\" xmlns:field=\"urn:o"
    "penoffice:names:experimental:ooo-ms-interop:xmlns:field:1.0\" xmlns:formx=\"urn:openoffice"
    ":names:experimental:ooxml-odf-interop:xmlns:form:1.0\" xmlns:css3t=\"http://www.w3.org/TR/"
    "css3-text/\" office:version=\"1.2\" grddl:transformation=\"http://docs.oasis-open.org/offi"
    "ce/1.2/xslt/odf2rdf.xsl\">\n"
    "<office:scripts/>\n"
    "<office:font-face-decls>\n"
    "<style:font-face style:name=\"Arial\" svg:font-family=\"Arial\" style:font-family-generic="
    "\"swiss\" style:font-pitch=\"variable\"/>\n"
    "<style:font-face style:name=\"DejaVu Sans\" svg:font-family=\"&apos;DejaVu Sans&apos;\" st"
    "yle:font-family-generic=\"system\" style:font-pitch=\"variable\"/>\n"
    "<style:font-face style:name=\"Droid Sans Fallback\" svg:font-family=\"&apos;Droid Sans Fal"
    "lback&apos;\" style:font-family-generic=\"system\" style:font-pitch=\"variable\"/>\n"
    "<style:font-face style:name=\"Lohit Hindi\" svg:font-family=\"&apos;Lohit Hindi&apos;\" st"
    "yle:font-family-generic=\"system\" style:font-pitch=\"variable\"/>\n"
    "</office:font-face-decls>\n"
    "<office:automatic-styles>\n"
    "<style:style style:name=\"co1\" style:family=\"table-column\">\n"
    "<style:table-column-properties fo:break-before=\"auto\" style:column-width=\"0.8925in\"/>"
    "\n"
    "</style:style>\n"
    "<style:style style:name=\"ro1\" style:family=\"table-row\">\n"
    "<style:table-row-properties style:row-height=\"0.178in\" fo:break-before=\"auto\" style:us"
    "e-optimal-row-height=\"true\"/>\n"
    "</style:style>\n"
    "<style:style style:name=\"ta1\" style:family=\"table\" style:master-page-name=\"Default\">"
    "\n"
    "<style:table-properties table:display=\"true\" style:writing-mode=\"lr-tb\"/>\n"
    "</style:style>\n"
    "</office:automatic-styles>\n"
    "<office:body>\n"
    "<office:spreadsheet>\n";

// Closes the three elements content_header leaves open, innermost first, so the two texts must
// change together: an element opened at the end of the header needs its closing tag at the
// matching place here. It belongs after the last sheet and is needed even when there are no
// sheets, since header plus footer alone is still well-formed XML with an empty office:spreadsheet
// element.
const std::string_view content_footer =
    "</office:spreadsheet>\n"
    "</office:body>\n"
    "</office:document-content>\n";

// The first and last lines are framing, not picture data: "begin-base64" is followed by an octal
// file mode (640) and a file name, and "====" marks the end. A decoder must skip the first line,
// ignore the line breaks and stop at the marker. Each data line has 60 characters, and four
// characters carry three bytes, so a line gives 60 / 4 * 3 = 45 bytes; the last one ends in a
// single "=" and gives 44. The decoded bytes are binary and must be written without newline
// translation. The manifest declares the result as image/png under "Thumbnails/thumbnail.png",
// with a lower-case file name.
const std::string_view thumbnail_text =
    "begin-base64 640 Thumbnail.png\n"
    "iVBORw0KGgoAAAANSUhEUgAAAL4AAAEACAIAAACCoVt7AAABYHRFWHRDb21t\n"
    "ZW50ACAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n"
    "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n"
    "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n"
    "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n"
    "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n"
    "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n"
    "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n"
    "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAggof8VwAAAuxJREFU\n"
    "eNrt2bEJgEAUBUH7r8zAyBoMjKzAQGzhApHbkZ8vPAcMXI7zcm7gFhM4dBw6\n"
    "Dh2HjnPoOHQcOg4dh45z6Dh0HDpuEjrrtjs3cC+d+9tHcY4iOoroKKKjiI4X\n"
    "iY5ZFdFRREcRHUV0zIqOWRXRUURH8Y90nPPnXNEHSxEdLxIdsyqio4iOIjqK\n"
    "6JgVHbMqoqOIjiI6iuiYtU3HOX/OFX2wFNHxItExqyI6iugooqOIjlnRMasi\n"
    "OoroKKKjiI5Z23Sc8+dc0QdLER0vEh2zKqKjiI4iOoromBUdsyqio4iOIjqK\n"
    "6Ji1Tcc5f84VfbAU0fEi0TGrIjqK6Ciio4iOWdExqyI6iugooqOIjlnbdJzz\n"
    "51zRB0sRHS8SHbMqoqOIjiI6iuiYFR2zKqKjiI4iOoromLVNxzl/zhV9sBTR\n"
    "8SLRMasiOoroKKKjiI5Z0TGrIjqK6Ciio4iOWdt0nPPnXNEHSxEdLxIdsyqi\n"
    "o4iOIjqK6JgVHbMqoqOIjiI6iuiYtU3HOX/OFX2wFNHxItExqyI6iugooqOI\n"
    "jlnRMasiOoroKKKjiI5Z23Sc8+dc0QdLER0vEh2zKqKjiI4iOoromBUdsyqi\n"
    "o4iOIjqK6Ji1Tcc5f84VfbAU0fEi0TGrIjqK6Ciio4iOWdExqyI6iugooqOI\n"
    "jlnbdJzz51zRB0sRHS8SHbMqoqOIjiI6iuiYFR2zKqKjiI4iOoromLVNxzl/\n"
    "zhV9sBTR8SLRMasiOoroKKKjiI5Z0TGrIjqK6Ciio4iOWdt0nPPnXNEHSxEd\n"
    "LxIdsyqio4iOIjqK6JgVHbMqoqOIjiI6iuiYtU3HOX/OFX2wFNHxItExqyI6\n"
    "iugooqOIjlnRMasiOoroKKKjiI5Z23Sc8+dc0QdLER0vEh2zKqKjiI4iOoro\n"
    "mBUdsyqio4iOIjqK6Ji1Tcc5f84VfbAU0fEi0TGrIjqK6Ciio4iOWdExqyI6\n"
    "iugooqOIjlnbdJzz51zRB0sRHS9y1uIDX8sHPEdCG6oAAAAASUVORK5CYII=\n"
    "====\n";

}  // namespace ods
