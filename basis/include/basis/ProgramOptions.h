#pragma once

// The command line of a program that takes no options. Reads it before the program touches
// any device, socket or file.
//
// Any option (an argument that starts with '-') writes "Usage: <program>\n" to standard error
// and returns 2, the exit status to end with; otherwise returns 0. Arguments that are not
// options are left alone.
int ZELRefuseOptions(int argc, char** argv, const char* program);
