// The data-type table: the built-in rows, the "dt.ini" override and the dump.
#include "pasq.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "qelo_log.h"

namespace {

// Row order matters: lookups take the first match, so a specific subtype must come before the row of its
// type with subtype -1 (4003/3 before 4003/-1).
const DataTypeEntry kBuiltinTable[DATA_TYPE_TABLE_BUILTIN_ROWS] = {
    /*   0 */ {-2, -1, "unknown/unknown", "*", "*"},
    /*   1 */ {1, 6, "application/vnd.ms-outlook", ";msg;", ";msg;"},
    /*   2 */ {1, 7, "application/vnd.ms-publisher", ";pub;", ";pub;"},
    /*   3 */ {1, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    /*   4 */ {2, -1, "application/vnd.ms-powerpoint", ";ppt;pot;pps;ppa;", ";ppt;pot;pps;ppa;"},
    /*   5 */ {3, -1, "application/octet-stream", "*", "*"},
    /*   6 */ {4, -1, "application/vnd.ms-excel", ";xls;xlt;xla;", ";xls;xlt;xla;"},
    /*   7 */ {5, -1, "application/com", ";com;", ";com;"},
    /*   8 */ {-1, 11, "application/octet-stream", "*", ";com;"},
    /*   9 */ {6, -1, "image/ico", ";ico;", ";ico;"},
    /*  10 */ {7, -1, "application/octet-stream", "*", ";exe;com;"},
    /*  11 */ {8, -1, "application/octet-stream", "*", "*"},
    /*  12 */ {9, -1, "application/octet-stream", "*", "*"},
    /*  13 */ {10, -1, "image/x-pcx", ";pcx;", ";pcx;"},
    /*  14 */ {11, -1, "application/x-cpio", "*", "*"},
    /*  15 */ {12, -1, "image/ppm", ";ppm;", ";ppm;"},
    /*  16 */ {13, -1, "application/octet-stream", "*", "*"},
    /*  17 */ {14, -1, "application/octet-stream", "*", "*"},
    /*  18 */ {15, -1, "application/x-arc-compressed", ";arc;", ";arc;"},
    /*  19 */ {16, -1, "application/octet-stream", "*", "*"},
    /*  20 */ {17, -1, "application/octet-stream", "*", "*"},
    /*  21 */ {18, -1, "text/plain", "*", ";txt;msg;bat;cmd;btm;"},
    /*  22 */ {19, -1, "application/octet-stream", "*", "*"},
    /*  23 */ {20, -1, "application/x-tar", ";tar;", ";tar;"},
    /*  24 */ {21, -1, "application/octet-stream", "*", "*"},
    /*  25 */ {22, -1, "video/x-fli", ";fli;", ";fli;"},
    /*  26 */ {23, -1, "unknown/unknown", "*", "*"},
    /*  27 */ {24, -1, "application/octet-stream", "*", "*"},
    /*  28 */ {25, -1, "application/rar", ";rar;", ";rar;"},
    /*  29 */ {26, -1, "application/msaccess", ";mdb;", ";mdb;"},
    /*  30 */ {27, -1, "application/octet-stream", "*", "*"},
    /*  31 */ {28, 1, "text/html", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    /*  32 */ {28, -1, "text/plain", "*", ";txt;msg;bat;cmd;btm;"},
    /*  33 */ {29, -1, "text/plain", "*", "*"},
    /*  34 */ {30, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    /*  35 */ {31, -1, "video/x-ms-asf", ";asf;wma;wmv;", ";asf;wma;wmv;"},
    /*  36 */ {32, -1, "video/quicktime", ";heic;heics;heif;heifs;m4a;m4b;m4p;m4r;m4v;mov;movie;mp4;qt;", ";heic;heics;heif;heifs;m4a;m4b;m4p;m4r;m4v;mov;movie;mp4;qt;"},
    /*  37 */ {33, -1, "video/mpeg", "*", "*"},
    /*  38 */ {34, -1, "image/png", ";png;", ";png;"},
    /*  39 */ {35, -1, "application/octet-stream", "*", "*"},
    /*  40 */ {36, -1, "application/octet-stream", "*", "*"},
    /*  41 */ {37, -1, "image/x-pict", ";pct;", ";pct;"},
    /*  42 */ {38, -1, "application/octet-stream", "*", "*"},
    /*  43 */ {39, -1, "application/postscript", ";ai;", ";ai;"},
    /*  44 */ {40, -1, "audio/x-aiff", ";aiff;aif;aifc;", ";aiff;aif;aifc;"},
    /*  45 */ {41, -1, "application/octet-stream", "*", "*"},
    /*  46 */ {42, -1, "application/octet-stream", "*", "*"},
    /*  47 */ {43, -1, "application/octet-stream", "*", "*"},
    /*  48 */ {44, -1, "application/octet-stream", "*", "*"},
    /*  49 */ {45, -1, "application/octet-stream", "*", "*"},
    /*  50 */ {46, -1, "application/octet-stream", "*", "*"},
    /*  51 */ {47, -1, "application/octet-stream", "*", "*"},
    /*  52 */ {48, -1, "application/octet-stream", "*", "*"},
    /*  53 */ {49, -1, "application/octet-stream", "*", "*"},
    /*  54 */ {51, -1, "application/octet-stream", "*", "*"},
    /*  55 */ {52, -1, "application/octet-stream", "*", "*"},
    /*  56 */ {53, -1, "application/octet-stream", "*", "*"},
    /*  57 */ {54, -1, "application/x-director", ";dcr;", ";dcr;"},
    /*  58 */ {57, -1, "application/octet-stream", "*", "*"},
    /*  59 */ {58, 0, "image/vnd.dwg", ";dwg;", ";dwg;"},
    /*  60 */ {58, 1, "image/vnd.dwg", ";dwg;", ";dwg;"},
    /*  61 */ {58, -1, "application/octet-stream", "*", "*"},
    /*  62 */ {61, -1, "application/octet-stream", "*", "*"},
    /*  63 */ {65, -1, "application/octet-stream", "*", "*"},
    /*  64 */ {66, -1, "application/octet-stream", "*", "*"},
    /*  65 */ {68, -1, "application/octet-stream", "*", "*"},
    /*  66 */ {69, -1, "application/octet-stream", "*", "*"},
    /*  67 */ {70, -1, "application/octet-stream", "*", "*"},
    /*  68 */ {71, -1, "text/plain", "*", "*"},
    /*  69 */ {72, -1, "application/octet-stream", "*", "*"},
    /*  70 */ {74, -1, "application/octet-stream", "*", "*"},
    /*  71 */ {75, -1, "application/octet-stream", "*", "*"},
    /*  72 */ {76, -1, "application/octet-stream", "*", "*"},
    /*  73 */ {78, -1, "application/octet-stream", "*", "*"},
    /*  74 */ {79, -1, "application/octet-stream", "*", "*"},
    /*  75 */ {80, -1, "application/octet-stream", "*", "*"},
    /*  76 */ {81, -1, "application/octet-stream", "*", "*"},
    /*  77 */ {83, -1, "application/octet-stream", "*", "*"},
    /*  78 */ {84, -1, "application/octet-stream", "*", "*"},
    /*  79 */ {85, -1, "application/octet-stream", "*", "*"},
    /*  80 */ {86, -1, "application/octet-stream", "*", "*"},
    /*  81 */ {87, -1, "audio/x-realaudio", ";ra;", ";ra;"},
    /*  82 */ {90, -1, "application/octet-stream", "*", "*"},
    /*  83 */ {92, -1, "application/octet-stream", "*", "*"},
    /*  84 */ {94, -1, "video/x-scm", ";scm;", ";scm;"},
    /*  85 */ {95, -1, "application/octet-stream", "*", "*"},
    /*  86 */ {96, -1, "application/octet-stream", "*", "*"},
    /*  87 */ {97, -1, "application/octet-stream", "*", "*"},
    /*  88 */ {98, -1, "application/octet-stream", "*", "*"},
    /*  89 */ {99, -1, "application/octet-stream", "*", "*"},
    /*  90 */ {100, -1, "application/octet-stream", "*", "*"},
    /*  91 */ {101, -1, "application/octet-stream", "*", "*"},
    /*  92 */ {102, -1, "application/octet-stream", "*", "*"},
    /*  93 */ {103, -1, "application/octet-stream", "*", "*"},
    /*  94 */ {104, -1, "application/octet-stream", "*", "*"},
    /*  95 */ {106, -1, "application/octet-stream", "*", "*"},
    /*  96 */ {107, -1, "application/octet-stream", "*", "*"},
    /*  97 */ {109, -1, "application/octet-stream", "*", "*"},
    /*  98 */ {110, -1, "image/x-wmf", ";wmf;", ";wmf;"},
    /*  99 */ {112, -1, "application/octet-stream", "*", "*"},
    /* 100 */ {115, -1, "application/octet-stream", "*", "*"},
    /* 101 */ {116, -1, "application/octet-stream", "*", "*"},
    /* 102 */ {117, -1, "unknown/unknown", "*", "*"},
    /* 103 */ {118, -1, "unknown/unknown", "*", "*"},
    /* 104 */ {119, -1, "application/octet-stream", "*", "*"},
    /* 105 */ {120, -1, "image/x-cpt", ";cpt;", ";cpt;"},
    /* 106 */ {121, -1, "application/x-bzip2", "*", "*"},
    /* 107 */ {122, -1, "application/octet-stream", "*", "*"},
    /* 108 */ {123, -1, "application/octet-stream", "*", "*"},
    /* 109 */ {124, -1, "application/octet-stream", "*", "*"},
    /* 110 */ {125, -1, "application/octet-stream", "*", "*"},
    /* 111 */ {126, -1, "application/octet-stream", "*", "*"},
    /* 112 */ {127, -1, "application/octet-stream", "*", "*"},
    /* 113 */ {128, -1, "application/octet-stream", "*", "*"},
    /* 114 */ {129, -1, "application/octet-stream", "*", "*"},
    /* 115 */ {200, -1, "application/octet-stream", "*", "*"},
    /* 116 */ {201, -1, "application/octet-stream", "*", "*"},
    /* 117 */ {202, -1, "application/octet-stream", "*", "*"},
    /* 118 */ {203, -1, "application/octet-stream", "*", "*"},
    /* 119 */ {4000, -1, "text/plain", "*", ";txt;msg;bat;cmd;btm;"},
    /* 120 */ {4001, -1, "application/octet-stream", "*", "*"},
    /* 121 */ {4002, -1, "image/jpeg", ";jpg;jpeg;jpe;jif;jfif;jfi;", ";jpg;jpeg;jpe;jif;jfif;jfi;"},
    /* 122 */ {4003, 3, "application/x-silverlight-app", ";xap;", ";xap;"},
    /* 123 */ {4004, -1, "audio/basic", ";snd;au;", ";snd;au;"},
    /* 124 */ {4003, -1, "application/zip", ";zip;zipx;", ";zip;zipx;"},
    /* 125 */ {4005, -1, "application/x-java-class", ";class;", ";class;"},
    /* 126 */ {4006, -1, "application/octet-stream", "*", "*"},
    /* 127 */ {4007, -1, "application/octet-stream", "*", "*"},
    /* 128 */ {4008, -1, "application/octet-stream", "*", "*"},
    /* 129 */ {4009, -1, "application/octet-stream", "*", "*"},
    /* 130 */ {4010, -1, "application/octet-stream", "*", "*"},
    /* 131 */ {4011, -1, "application/octet-stream", "*", "*"},
    /* 132 */ {4012, -1, "application/octet-stream", "*", "*"},
    /* 133 */ {4013, -1, "application/octet-stream", "*", "*"},
    /* 134 */ {4014, -1, "application/octet-stream", "*", "*"},
    /* 135 */ {4015, -1, "application/octet-stream", "*", "*"},
    /* 136 */ {4016, -1, "application/octet-stream", "*", "*"},
    /* 137 */ {4017, -1, "application/octet-stream", "*", "*"},
    /* 138 */ {4018, -1, "application/octet-stream", "*", "*"},
    /* 139 */ {4019, -1, "application/octet-stream", "*", "*"},
    /* 140 */ {4020, -1, "application/octet-stream", "*", "*"},
    /* 141 */ {4021, -1, "image/msp", ";msp;", ";msp;"},
    /* 142 */ {4022, -1, "image/msp", ";msp;", ";msp;"},
    /* 143 */ {4023, -1, "application/octet-stream", "*", "*"},
    /* 144 */ {4024, -1, "image/tiff", ";tif;tiff;", ";tif;tiff;"},
    /* 145 */ {4025, -1, "application/wordperfect", ";wp;wp5;wp6;wpd;w60;w61;", ";wp;wp5;wp6;wpd;w60;w61;"},
    /* 146 */ {4026, -1, "image/x-ras", ";ras;", ";ras;"},
    /* 147 */ {4027, -1, "application/octet-stream", "*", "*"},
    /* 148 */ {4028, -1, "audio/midi", ";mid;midi;rmi;mdi;kar;", ";mid;midi;rmi;mdi;kar;"},
    /* 149 */ {4029, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    /* 150 */ {4030, -1, "application/octet-stream", "*", "*"},
    /* 151 */ {4031, -1, "audio/x-mpeg-3", ";mp3;", ";mp3;"},
    /* 152 */ {4032, -1, "application/octet-stream", "*", "*"},
    /* 153 */ {4033, -1, "application/octet-stream", "*", "*"},
    /* 154 */ {4034, -1, "application/octet-stream", "*", "*"},
    /* 155 */ {4035, -1, "application/octet-stream", "*", "*"},
    /* 156 */ {4036, -1, "application/vnd.rn-realmedia", ";rm;", ";rm;"},
    /* 157 */ {4037, -1, "font/ttf", ";dfont;otc;otf;ttc;tte;ttf;", ";dfont;otc;otf;ttc;tte;ttf;"},
    /* 158 */ {4038, -1, "application/x-shockwave-flash", ";swf;", ";swf;"},
    /* 159 */ {4039, -1, "application/octet-stream", "*", "*"},
    /* 160 */ {4040, -1, "application/octet-stream", "*", "*"},
    /* 161 */ {4041, -1, "application/octet-stream", "*", "*"},
    /* 162 */ {4042, -1, "application/octet-stream", "*", "*"},
    /* 163 */ {4043, -1, "application/postscript", ";ps;", ";ps;"},
    /* 164 */ {4044, -1, "application/octet-stream", "*", "*"},
    /* 165 */ {4045, 1, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ";docx;dotx;docm;dotm;", ";docx;dotx;docm;dotm;"},
    /* 166 */ {4045, 2, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ";xlsx;xltx;xlsm;xltm;xlam;xlsb;", ";xlsx;xltx;xlsm;xltm;xlam;xlsb;"},
    /* 167 */ {4045, 3, "application/vnd.openxmlformats-officedocument.presentationml.presentation", ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;", ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;"},
    /* 168 */ {4045, -1, "application/octet-stream", "*", "*"},
    /* 169 */ {4046, -1, "image/vnd.ms-modi", ";mdi;", ";mdi;"},
    /* 170 */ {4047, -1, "video/x-flv", ";flv;", ";flv;"},
    /* 171 */ {4048, -1, "application/vnd.oasis.opendocument", ";odf;", ";odf;"},
    /* 172 */ {4049, -1, "application/java-archive", ";ear;jar;rar;sar;war;zip;", ";ear;jar;rar;sar;war;zip;"},
    /* 173 */ {4050, -1, "application/octet-stream", "*", "*"},
    /* 174 */ {6000, -1, "application/octet-stream", "*", "*"},
    /* 175 */ {6001, -1, "application/octet-stream", "*", "*"},
    /* 176 */ {6002, -1, "text/plain", "*", "*"},
    /* 177 */ {6003, -1, "application/octet-stream", "*", "*"},
    /* 178 */ {6004, -1, "application/octet-stream", "*", "*"},
    /* 179 */ {6005, -1, "image/gif", ";gif;", ";gif;"},
    /* 180 */ {6006, -1, "application/octet-stream", "*", "*"},
    /* 181 */ {6007, -1, "application/postscript", ";ps;", ";ps;"},
    /* 182 */ {6008, -1, "application/rtf", ";rtf;", ";rtf;"},
    /* 183 */ {6010, -1, "text/plain", "*", "*"},
    /* 184 */ {6011, -1, "application/octet-stream", "*", "*"},
    /* 185 */ {6012, -1, "application/octet-stream", "*", "*"},
    /* 186 */ {6013, -1, "application/octet-stream", "*", "*"},
    /* 187 */ {6014, -1, "audio/x-voc", ";voc;", ";voc;"},
    /* 188 */ {6015, -1, "application/pdf", ";pdf;", ";pdf;"},
    /* 189 */ {6016, -1, "application/octet-stream", "*", "*"},
    /* 190 */ {6017, -1, "application/octet-stream", "*", "*"},
    /* 191 */ {6018, -1, "application/octet-stream", "*", "*"},
    /* 192 */ {6019, -1, "application/octet-stream", "*", "*"},
    /* 193 */ {2000, -1, "application/octet-stream", "*", "*"},
    /* 194 */ {2001, -1, "image/bmp", ";bmp;", ";bmp;"},
    /* 195 */ {2002, -1, "application/octet-stream", "*", "*"},
    /* 196 */ {2003, -1, "application/x-gzip", "*", "*"},
    /* 197 */ {2004, -1, "application/octet-stream", "*", "*"},
    /* 198 */ {2005, -1, "application/octet-stream", "*", "*"},
    /* 199 */ {1000, -1, "application/octet-stream", "*", "*"},
    /* 200 */ {-1, 1, "application/javascript", ";js;jsxinc;jsx;ztl;", ";js;jsxinc;jsx;ztl;"},
    /* 201 */ {-1, 2, "application/ecmascript", ";es;", ";es;"},
    /* 202 */ {-1, 4, "application/sar", ";sar;", ";sar;"},
    /* 203 */ {-1, 5, "application/x-alf", ";alf;", ";alf;"},
    /* 204 */ {-1, 6, "application/x-otf", ";otf;", ";otf;"},
    /* 205 */ {-1, 7, "application/x-kep", ";kep;", ";kep;"},
    /* 206 */ {-1, 8, "application/x-sim", ";sim;", ";sim;"},
    /* 207 */ {-1, 9, "application/x-sapshortcut", ";sap;sapc;", ";sap;sapc;"},
    /* 208 */ {-1, 10, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    /* 209 */ {1003, 1, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    /* 210 */ {1003, 2, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    /* 211 */ {1003, 3, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    /* 212 */ {1003, -1, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    /* 213 */ {-1, 12, "image/svg+xml", ";svg;", ";svg;"},
    /* 214 */ {-1, 13, "text/xsl", ";xsl;", ";xsl;"},
    /* 215 */ {-1, 14, "application/x-vbs", "*", "*"},
    /* 216 */ {-1, 15, "application/xhtml+xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    /* 217 */ {-1, 16, "text/csv", "*", ";csv;txt;"},
    /* 218 */ {-1, 17, "application/hta", ";hta;", ";hta;"},
    /* 219 */ {-1, 18, "text/x-msdos-batch", "*", ";bat;cmd;btm;txt;"},
    /* 220 */ {1006, -1, "font/ttf", ";dfont;otc;otf;ttc;tte;ttf;", ";dfont;otc;otf;ttc;tte;ttf;"},
};

// The override table when one is current; its rows and every text in them are separate allocations.
DataTypeEntry *g_override = NULL;
// Number of rows in g_override, kept at 0 whenever g_override is NULL. FreeRows needs it to know
// how many rows' texts to release.
int g_override_rows = 0;

// Releases the three texts of the first count rows and then the array; a NULL array does nothing.
// Only tables built by CopyBuiltin and InitDataTypeTable belong here, since the built-in rows
// point at string literals.
void FreeRows(DataTypeEntry *rows, int count)
{
    if (!rows)
        return;
    // free(NULL) does nothing. So rows whose texts were never filled in (calloc leaves them NULL),
    // and added rows whose allowed list is NULL, need no special case.
    for (int i = 0; i < count; i++) {
        free(const_cast<char *>(rows[i].mime_type));
        free(const_cast<char *>(rows[i].ext_list));
        free(const_cast<char *>(rows[i].allowed_ext_list));
    }
    free(rows);
}

// Like strtoul (a leading '-' negates, so "-1" gives -1 and text that is no number gives 0), kept to 32 bits.
int32_t ToI32(const char *text) { return (int32_t)(uint32_t)strtoul(text, NULL, 10); }

// Folds the text to lower case in place. The cast to unsigned char keeps bytes at or above 0x80
// from reaching tolower as negative values.
void ToLower(char *text)
{
    for (; *text; text++)
        *text = (char)tolower((unsigned char)*text);
}

// Reads one line of at most 4095 characters into buf (4096 bytes) and drops the rest of a longer one, so
// that its tail is never read as a line of its own. Returns false at the end of the file.
bool ReadLine(FILE *file, char *buf, size_t size)
{
    // fgets stores at most size - 1 characters (4095 for the 4096-byte buffer) and always ends
    // them with a NUL.
    if (!fgets(buf, (int)size, file))
        return false;
    // No newline while the file has more means the line was cut, so the rest, up to and including
    // its newline, is read and thrown away. A 5000-character line keeps its first 4095 characters
    // and drops the other 905. A line of exactly 4095 characters loses only its newline here. A
    // last line without a newline reaches EOF inside fgets and skips this loop.
    if (!strchr(buf, '\n') && !feof(file)) {
        int c;
        while ((c = fgetc(file)) != EOF && c != '\n') {
        }
    }
    return true;
}

// A copy of the built-in rows whose texts are all owned by the copy; NULL when memory runs out.
DataTypeEntry *CopyBuiltin()
{
    // calloc zeroes the array, so every text pointer starts NULL. A partial copy can then go to
    // FreeRows without tracking which strdup calls ran.
    DataTypeEntry *rows = (DataTypeEntry *)calloc(DATA_TYPE_TABLE_BUILTIN_ROWS, sizeof(DataTypeEntry));
    if (!rows)
        return NULL;
    for (int i = 0; i < DATA_TYPE_TABLE_BUILTIN_ROWS; i++) {
        const DataTypeEntry &src = kBuiltinTable[i];
        rows[i].type = src.type;
        rows[i].subtype = src.subtype;
        rows[i].mime_type = strdup(src.mime_type);
        rows[i].ext_list = strdup(src.ext_list);
        rows[i].allowed_ext_list = strdup(src.allowed_ext_list);
        // A failed strdup returns NULL; this check covers all three texts of the row at once.
        if (!rows[i].mime_type || !rows[i].ext_list || !rows[i].allowed_ext_list) {
            // i + 1 includes the row that just failed, whose other texts may already be copied.
            // Rows after it are still zero and are not touched.
            FreeRows(rows, i + 1);
            return NULL;
        }
    }
    return rows;
}

// Where a line sits: before any header, under [DataTypeTable], or under another header. Only lines
// in the table section are parsed.
enum Section { kNoSection, kTableSection, kOtherSection };

}  // namespace

extern "C" {

// The table readers see, with C linkage. It points at the built-in rows until InitDataTypeTable
// publishes an override, and returns to them on ResetDataTypeTable. g_ulNumOfDtTable holds the row
// count of whichever table is current.
const DataTypeEntry *DataTypeTable = kBuiltinTable;
int g_ulNumOfDtTable = DATA_TYPE_TABLE_BUILTIN_ROWS;
// Bumped on every reset and every published override. A reader that saved a value can then tell
// that DataTypeTable has been replaced since.
static std::atomic<unsigned> g_table_generation{0};

unsigned DataTypeTableGeneration(void)
{
    // The acquire load pairs with the acq_rel increments. A reader that sees a new generation also
    // sees the table stores made before that bump.
    return g_table_generation.load(std::memory_order_acquire);
}

const DataTypeEntry *ResetDataTypeTable(void)
{
    // Frees any current override (a no-op when there is none). The generation is bumped even when
    // the built-in table was already current.
    FreeRows(g_override, g_override_rows);
    g_override = NULL;
    g_override_rows = 0;
    DataTypeTable = kBuiltinTable;
    g_ulNumOfDtTable = DATA_TYPE_TABLE_BUILTIN_ROWS;
    g_table_generation.fetch_add(1, std::memory_order_acq_rel);
    return kBuiltinTable;
}

void InitDataTypeTable(const char *path)
{
    // Every call starts from the built-in table. A NULL path or a file that cannot be opened
    // leaves the built-in rows current, with any earlier override already freed.
    ResetDataTypeTable();
    if (!path)
        return;
    // "re" opens read-only with close-on-exec set on the descriptor.
    FILE *file = fopen(path, "re");
    if (!file)
        return;

    // The table is built aside and made current at the end. A failure to copy a text leaves the built-in
    // table; an invalid line keeps what was built before it.
    int rows = DATA_TYPE_TABLE_BUILTIN_ROWS;
    // The new table starts as a full copy of the built-in rows. File lines can only replace or add
    // rows; none can be removed this way.
    DataTypeEntry *table = CopyBuiltin();
    if (!table) {
        fclose(file);
        return;
    }

    char line[4096];
    Section section = kNoSection;
    while (ReadLine(file, line, sizeof(line))) {
        // Cutting at the first CR or LF also strips the CRLF endings that DumpDataTypeTable
        // writes.
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            continue;
        if (line[0] == '[') {
            // The whole line is compared ignoring case. "[datatypetable]" opens the table section,
            // while "[DataTypeTable] " with a trailing space counts as another section, so its
            // lines are ignored.
            section = strcasecmp(line, "[DataTypeTable]") == 0 ? kTableSection : kOtherSection;
            continue;
        }
        // Lines before the first header, or under any other header, are skipped.
        if (section != kTableSection)
            continue;

        // Tabs only separate fields, and a run of them counts as one separator.
        char *fields[5] = {NULL, NULL, NULL, NULL, NULL};
        int nfields = 0;
        char *save = NULL;
        // strtok_r writes NULs into line, so the fields point into the buffer and stay valid only
        // until the next ReadLine. Fields after the fifth are ignored.
        // "4003\t3\tapplication/x-silverlight-app\t;xap;\t;xap;" gives five fields.
        // "1\t6\t\t;msg;\t;msg;" gives four, because its empty field merges into the run of tabs.
        for (char *tok = strtok_r(line, "\t", &save); tok && nfields < 5; tok = strtok_r(NULL, "\t", &save))
            fields[nfields++] = tok;
        // Too few fields ends the whole read, not just this line. The rows changed or added before
        // it are still published below.
        if (nfields < 5) {
            QELO_LOG(QELO_LOG_NOTICE, "Invalid line: '%s','%s','%s','%s','%s'\n", fields[0] ? fields[0] : "",
                     fields[1] ? fields[1] : "", fields[2] ? fields[2] : "", fields[3] ? fields[3] : "",
                     fields[4] ? fields[4] : "");
            break;
        }
        // The pair (type, subtype) is the key that decides between replacing a row and adding one.
        int32_t type = ToI32(fields[0]);
        int32_t subtype = ToI32(fields[1]);
        // Only the extension lists are case-folded; MIME names keep their case.
        const char *mime = fields[2];
        // Lowered in place in the line buffer, so ";DOC;DOT;" becomes ";doc;dot;".
        ToLower(fields[3]);
        ToLower(fields[4]);
        const char *exts = fields[3];
        const char *allowed = fields[4];

        // The first row with the same type and subtype is taken, and rows added by earlier lines
        // are searched too. "1\t-1\t..." replaces the built-in row with type 1 and subtype -1,
        // while "1\t9\t..." matches no row and is appended. A later line with 1 and 9 then
        // replaces that appended row instead of adding another.
        int found = -1;
        for (int i = 0; i < rows; i++) {
            if (table[i].type == type && table[i].subtype == subtype) {
                found = i;
                break;
            }
        }

        if (found >= 0) {
            // All three copies are made before the row is touched, so a failed copy never leaves
            // the row holding a freed or missing text.
            char *new_mime = strdup(mime);
            char *new_exts = strdup(exts);
            char *new_allowed = strdup(allowed);
            // A failed copy drops everything built so far. The built-in table stays current
            // because the reset at the top already ran.
            if (!new_mime || !new_exts || !new_allowed) {
                QELO_LOG(QELO_LOG_NOTICE, "SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s','%s' failed\n",
                         found, mime, exts, allowed);
                free(new_mime);
                free(new_exts);
                free(new_allowed);
                FreeRows(table, rows);
                fclose(file);
                return;
            }
            DataTypeEntry &row = table[found];
            // The old texts are owned heap copies, from CopyBuiltin or an earlier line, never the
            // literals of the built-in rows.
            free(const_cast<char *>(row.mime_type));
            free(const_cast<char *>(row.ext_list));
            free(const_cast<char *>(row.allowed_ext_list));
            row.mime_type = new_mime;
            row.ext_list = new_exts;
            row.allowed_ext_list = new_allowed;
            continue;
        }

        // Grows by exactly one row per new pair. When realloc fails, the old block is still valid
        // and still owned by table, so only this line is lost and reading goes on.
        DataTypeEntry *grown = (DataTypeEntry *)realloc(table, (size_t)(rows + 1) * sizeof(DataTypeEntry));
        if (!grown)
            continue;
        table = grown;
        // The reference is taken after table is updated, since realloc may have moved the rows.
        DataTypeEntry &row = table[rows];
        row.type = type;
        row.subtype = subtype;
        row.mime_type = strdup(mime);
        row.ext_list = strdup(exts);
        // A row added by the file has no allowed list, which readers take as one that no extension matches.
        row.allowed_ext_list = NULL;
        // The row is counted before its copies are checked, so that FreeRows below also frees
        // whatever this row managed to copy.
        rows++;
        if (!row.mime_type || !row.ext_list) {
            QELO_LOG(QELO_LOG_NOTICE, "SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s' failed\n", rows - 1,
                     mime, exts);
            FreeRows(table, rows);
            fclose(file);
            return;
        }
    }
    fclose(file);

    // Only a read that reached the end of the file or an invalid line gets here. The pointer and
    // count are published once the table is complete, and the generation is bumped last.
    g_override = table;
    g_override_rows = rows;
    DataTypeTable = table;
    g_ulNumOfDtTable = rows;
    g_table_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Writes the current table, built-in or override, as a [DataTypeTable] section in the
// tab-separated layout InitDataTypeTable reads, one CRLF-terminated line per row. A NULL path or a
// file that cannot be opened writes nothing.
void DumpDataTypeTable(const char *path)
{
    if (!path)
        return;
    // "we" creates or truncates the file for writing, with close-on-exec set.
    FILE *file = fopen(path, "we");
    if (!file)
        return;
    fputs("[DataTypeTable]\r\n", file);
    for (int i = 0; i < g_ulNumOfDtTable; i++) {
        const DataTypeEntry &row = DataTypeTable[i];
        // NULL texts, such as the allowed list of a row added by the file, are written as empty
        // fields, so fprintf never receives NULL for a %s.
        fprintf(file, "%d\t%d\t%s\t%s\t%s\r\n", row.type, row.subtype, row.mime_type ? row.mime_type : "",
                row.ext_list ? row.ext_list : "", row.allowed_ext_list ? row.allowed_ext_list : "");
    }
    fclose(file);
}

}  // extern "C"
