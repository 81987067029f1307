# Writes the README that the package installs from the repository's README.md:
#   cmake -DINPUT=README.md -DOUTPUT=FILE -P InstalledReadme.cmake
# Text between "<!-- repository -->" and "<!-- /repository -->" speaks of the source tree and is left
# out; the text of a comment "<!-- installed ... -->", hidden in the repository, takes its place.
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" text)

# Cuts each OPEN ... CLOSE span out of text; with KEEP the part between the markers stays.
function(cut_spans open close keep)
  set(result "")
  set(rest "${text}")
  while(TRUE)
    string(FIND "${rest}" "${open}" start)
    if(start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${start} before)
    string(APPEND result "${before}")
    string(LENGTH "${open}" open_length)
    math(EXPR inner_start "${start} + ${open_length}")
    string(SUBSTRING "${rest}" ${inner_start} -1 rest)
    string(FIND "${rest}" "${close}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${INPUT}: '${open}' without '${close}'")
    endif()
    if(keep)
      string(SUBSTRING "${rest}" 0 ${end} inner)
      string(APPEND result "${inner}")
    endif()
    string(LENGTH "${close}" close_length)
    math(EXPR after "${end} + ${close_length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
  string(APPEND result "${rest}")
  set(text "${result}" PARENT_SCOPE)
endfunction()

cut_spans("<!-- repository -->\n" "<!-- /repository -->\n" FALSE)
cut_spans("<!-- installed\n" "-->\n" TRUE)
file(WRITE "${OUTPUT}" "${text}")
