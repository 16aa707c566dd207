#pragma once

// The widget font of a visible signature: the dialog's font list applied to a signature, and the
// Unicode TrueType font loaded from the program's Fonts folder. UI-free.

#include <string>
#include <vector>

#include "pdf/ZQPDF.h"

namespace zq {

// The items of the dialog's "Widget font and encoding" list, in order.
const std::vector<std::string>& WidgetFontNames();

// The folder "Fonts" beside the running program, with a trailing slash.
std::string ProgramFontsFolder();

// Embeds AName.ttf from AFolder as a composite Identity-H font with its CIDFontType2 descendant,
// metrics from AName.ufm (else, for FreeSerif, built-in metrics with AName.w and AName.ctg).
// A missing file is an EFerrotypeError; so is a number that does not parse.
void AddTrueTypeFont(const std::string& AName, TOmPDFSignatureWidgetProps& AProps,
                     const std::string& AFolder = ProgramFontsFolder());

// Applies one item of the font list to a visible signature; an empty name keeps the defaults.
// The text of any other item names a standard font.
void SetupWidgetFont(TOmPDFSignature& ASignature, const std::string& AFont);

// Windows-1252 bytes of UTF-8 text; characters the code page cannot hold become "?".
TBytes UTF8ToWin1252(const std::string& AText);

} // namespace zq
