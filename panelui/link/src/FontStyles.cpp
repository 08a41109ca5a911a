// The font style variables and the fonts they start with.
#include "panelui/Font.h"

Font* Font::normal = &Font::normalFont;
Font* Font::id = &Font::normalFont;
Font* Font::normalReadout = &Font::normalReadoutFont;
Font* Font::symbolix = &Font::symbolixFont;
