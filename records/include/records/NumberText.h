#pragma once

// Numbers as the system writes them for people (event texts, panel read-outs, text exports):
// a value that rounds to zero at the precision shown reads 0, never "-0" or "-0.0". Only the
// text changes; records and settings keep the value they hold.

// The value to give printf's "%.<decimals>f": 0.0 when printf would show it as a zero with a
// minus sign (-0.0002 at 0 decimals, -0.04 at 1, -0.0 at any), else the value itself (NaN
// and infinities included). decimals < 0 means printf's default of 6, as "%.*f" takes it.
double ZELShownFixed(double value, int decimals);

// The value to give argument number `index` (0: the first) of a printf format: for a %f or %F
// conversion that of ZELShownFixed at the conversion's precision; for %e, %g and %a 0.0 in
// place of -0.0, the only value they show as a signed zero. Any other argument, or an index
// beyond the format's arguments, leaves the value as it is. Arguments taken by a '*' width or
// precision count as arguments.
double ZELShownForFormat(double value, const char* format, int index);
