# Makes the manual page korbase(1) from the tool's own help, so that the
# page always says what the built tool says:
#   cmake -DTOOL=<korbase> -DVERSION=<x.y.z> -DHELP2MAN=<help2man> -DEXTRA=<korbase.h2m>
#         -DOUT=<korbase.1> -P KorbaseManPage.cmake
# help2man turns `korbase --help` and the version into the page's name,
# synopsis, description and options. Every command's `--help` (and that of
# the commands under it) becomes the COMMANDS section, the exit statuses
# that the top-level help lists become EXIT STATUS, and EXTRA adds the
# environment, files and examples.
cmake_minimum_required(VERSION 3.25)

function(kor_help out_var)
  execute_process(COMMAND ${TOOL} ${ARGN} --help RESULT_VARIABLE status
                  OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "korbase ${ARGN} --help failed (${status}): ${error}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The help's lines as a list. Semicolons and brackets are list syntax to
# CMake, so they travel as stand-ins until the text is written.
function(kor_lines out_var text)
  string(REPLACE ";" "@KORSEMICOLON@" text "${text}")
  string(REPLACE "[" "@KOROPEN@" text "${text}")
  string(REPLACE "]" "@KORCLOSE@" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# Text that roff shows as it is: backslashes and hyphens escaped, and a
# line that starts with a control character protected.
function(kor_roff out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The names listed under "Subcommands:" in a help text.
function(kor_subcommands out_var text)
  kor_lines(lines "${text}")
  set(names "")
  set(inside OFF)
  foreach(line IN LISTS lines)
    if(line STREQUAL "Subcommands:")
      set(inside ON)
    elseif(inside AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(inside)
      set(inside OFF)
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# One command's help as roff: the summary, the usage line, each option or
# positional as a tagged paragraph, and the closing text as paragraphs.
function(kor_command_roff out_var)
  set(path ${ARGN})
  kor_help(text ${path})
  kor_lines(lines "${text}")
  # The column where descriptions start, from the line of the help option.
  if(NOT text MATCHES "\n(  -h,--help +)Print")
    message(FATAL_ERROR "korbase ${path} --help has no -h,--help line")
  endif()
  string(LENGTH "${CMAKE_MATCH_1}" column)
  string(REPLACE ";" " " title "${path}")
  set(roff ".SS \"korbase ${title}\"\n")
  set(first ON)
  foreach(line IN LISTS lines)
    kor_roff(escaped "${line}")
    if(first)
      string(APPEND roff "${escaped}\n")
      set(first OFF)
    elseif(line MATCHES "^Usage: (.*)$")
      kor_roff(usage "${CMAKE_MATCH_1}")
      string(APPEND roff ".br\nUsage: \\fB${usage}\\fR\n")
    elseif(line MATCHES "^[A-Z][A-Za-z ]*:$")
      string(APPEND roff ".PP\n\\fI${escaped}\\fR\n")
    elseif(line MATCHES "^  [^ ]")
      # An option, positional or command, and what it does from the
      # description column on (on the next line when the name is longer).
      string(LENGTH "${line}" length)
      set(meaning "")
      if(length GREATER column)
        math(EXPR before "${column} - 1")
        string(SUBSTRING "${line}" ${before} 2 edge)
        if(edge MATCHES "^ [^ ]$")
          string(SUBSTRING "${line}" ${column} -1 meaning)
          string(SUBSTRING "${line}" 0 ${column} line)
        endif()
      endif()
      string(STRIP "${line}" item)
      kor_roff(item "${item}")
      kor_roff(meaning "${meaning}")
      string(APPEND roff ".TP\n\\fB${item}\\fR\n")
      if(NOT meaning STREQUAL "")
        string(APPEND roff "${meaning}\n")
      endif()
    elseif(line MATCHES "^   +([^ ].*)$")
      kor_roff(meaning "${CMAKE_MATCH_1}")
      string(APPEND roff "${meaning}\n")
    elseif(line STREQUAL "")
      string(APPEND roff ".PP\n")
    else()
      string(APPEND roff "${escaped}\n")
    endif()
  endforeach()
  kor_subcommands(children "${text}")
  foreach(child IN LISTS children)
    kor_command_roff(child_roff ${path} ${child})
    string(APPEND roff "${child_roff}")
  endforeach()
  set(${out_var} "${roff}" PARENT_SCOPE)
endfunction()

foreach(var TOOL VERSION HELP2MAN EXTRA OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "KorbaseManPage.cmake needs -D${var}=...")
  endif()
endforeach()

kor_help(top)
kor_subcommands(commands "${top}")
if(commands STREQUAL "")
  message(FATAL_ERROR "korbase --help lists no commands")
endif()
set(include "[COMMANDS]\nEach command has its own \\fB\\-\\-help\\fR, from which this section is made.\n")
foreach(command IN LISTS commands)
  kor_command_roff(roff ${command})
  string(APPEND include "${roff}")
endforeach()

# "Exit status: 0 success, 1 refused or failed, 2 bad usage."
if(NOT top MATCHES "Exit status: ([^\n]*[^.\n])\\.?\n")
  message(FATAL_ERROR "korbase --help names no exit statuses")
endif()
string(REPLACE ", " ";" statuses "${CMAKE_MATCH_1}")
string(APPEND include "[EXIT STATUS]\n")
foreach(status IN LISTS statuses)
  if(NOT status MATCHES "^([0-9]+) (.+)$")
    message(FATAL_ERROR "cannot read the exit status '${status}'")
  endif()
  string(APPEND include ".TP\n.B ${CMAKE_MATCH_1}\n${CMAKE_MATCH_2}\n")
endforeach()

string(REPLACE "@KORSEMICOLON@" ";" include "${include}")
string(REPLACE "@KOROPEN@" "[" include "${include}")
string(REPLACE "@KORCLOSE@" "]" include "${include}")
file(READ ${EXTRA} extra)
get_filename_component(out_dir ${OUT} DIRECTORY)
file(WRITE ${out_dir}/korbase.commands.h2m "${include}${extra}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --manual "User Commands"
          "--name=create, inspect, check, repair, copy and change KORBASE datasets"
          --version-string=${VERSION} --include=${out_dir}/korbase.commands.h2m
          --output=${OUT} ${TOOL}
  RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status}): ${error}")
endif()
