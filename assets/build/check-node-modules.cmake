# Stops the build with a clear message when the page's npm dependencies are absent.
string(REPLACE "|" ";" KV_REQUIRED "${KV_REQUIRED}")
foreach(f IN LISTS KV_REQUIRED)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR
      "The page's npm dependencies are missing (${f} not found).\n"
      "Run scripts/setup.sh (or `npm ci` in ${KV_ROOT}) and build again.")
  endif()
endforeach()
