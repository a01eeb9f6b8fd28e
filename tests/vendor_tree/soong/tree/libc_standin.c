// The platform C library itself is not built here: see Android.bp beside this file.
