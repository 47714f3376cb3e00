# The plug-in deliverables' dynamic symbols come from one list:
# cmake/exports/common.exports, plus each deliverable's own difference,
# cmake/exports/<deliverable>.exports ("-name" drops a common name, "+name"
# adds one of the deliverable's own). The build resolves the two into the
# deliverable's name list (sorted, one name per line; the export test reads
# it) and its linker version script ("global: <names>; local: *;"), so that
# the list alone decides what leaves a deliverable.
#
# Included by the build: p2p_plugin_exports(<target>) links <target> with its
# generated version script. Run as a script, it resolves one deliverable:
#   cmake -DCOMMON=<file> -DDIFF=<file> -DLIST=<out> -DMAP=<out> -P ExportList.cmake
# A malformed list is a fatal error naming the file and the entry.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(P2P_EXPORT_LIST_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# Reads the entries of a list file: comments ('#' to the end of the line) and
# blank lines dropped, surrounding white space trimmed.
function(_p2p_export_entries file out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "export list ${file} does not exist")
  endif()
  file(READ "${file}" text)
  # No list separators or brackets survive into CMake's list handling; a
  # name line holding one is then refused as not a C name.
  string(REGEX REPLACE "[][;]" "?" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(entries)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "")
      list(APPEND entries "${line}")
    endif()
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# Appends name to the list variable seen_var; a name already there is a
# fatal error of file.
function(_p2p_export_once file name seen_var)
  if(name IN_LIST ${seen_var})
    message(FATAL_ERROR "${file}: ${name} is named twice")
  endif()
  list(APPEND ${seen_var} ${name})
  set(${seen_var} "${${seen_var}}" PARENT_SCOPE)
endfunction()

# Resolves common and diff into the name list list_out and the version
# script map_out.
function(p2p_resolve_exports common diff list_out map_out)
  set(ident "[A-Za-z_][A-Za-z0-9_]*")
  _p2p_export_entries("${common}" common_entries)
  set(names)
  foreach(name IN LISTS common_entries)
    if(NOT name MATCHES "^${ident}$")
      message(FATAL_ERROR "${common}: '${name}' is not a C name")
    endif()
    _p2p_export_once("${common}" ${name} names)
  endforeach()

  _p2p_export_entries("${diff}" diff_entries)
  set(seen)
  foreach(entry IN LISTS diff_entries)
    if(NOT entry MATCHES "^([+-])(${ident})$")
      message(FATAL_ERROR "${diff}: '${entry}' is neither +name nor -name")
    endif()
    set(sign ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    _p2p_export_once("${diff}" ${name} seen)
    if(sign STREQUAL "-")
      if(NOT name IN_LIST common_entries)
        message(FATAL_ERROR "${diff}: removes ${name}, which ${common} does not list")
      endif()
      list(REMOVE_ITEM names ${name})
    else()
      if(name IN_LIST common_entries)
        message(FATAL_ERROR "${diff}: adds ${name}, which ${common} already lists")
      endif()
      list(APPEND names ${name})
    endif()
  endforeach()
  list(SORT names)

  get_filename_component(deliverable "${diff}" NAME_WE)
  get_filename_component(common_name "${common}" NAME)
  get_filename_component(diff_name "${diff}" NAME)
  set(list_text "")
  set(map_text "/* Dynamic symbols of ${deliverable}, generated from ${common_name}\n")
  string(APPEND map_text "   and ${diff_name}; edit those, not this file. */\n{\n")
  if(names)
    string(APPEND map_text "  global:\n")
  endif()
  foreach(name IN LISTS names)
    string(APPEND list_text "${name}\n")
    string(APPEND map_text "    ${name};\n")
  endforeach()
  string(APPEND map_text "  local: *;\n};\n")
  file(WRITE "${list_out}" "${list_text}")
  file(WRITE "${map_out}" "${map_text}")
endfunction()

# Links the deliverable <target> with the version script resolved from the
# common list and cmake/exports/<target>.exports, regenerated whenever a list
# changes. The resolved name list's path is the target's P2P_EXPORTS_LIST
# property.
function(p2p_plugin_exports target)
  set(common ${PROJECT_SOURCE_DIR}/cmake/exports/common.exports)
  set(diff ${PROJECT_SOURCE_DIR}/cmake/exports/${target}.exports)
  set(list_out ${CMAKE_BINARY_DIR}/exports/${target}.list)
  set(map_out ${CMAKE_BINARY_DIR}/exports/${target}.map)
  add_custom_command(OUTPUT ${list_out} ${map_out}
    COMMAND ${CMAKE_COMMAND} -DCOMMON=${common} -DDIFF=${diff} -DLIST=${list_out}
            -DMAP=${map_out} -P ${P2P_EXPORT_LIST_SCRIPT}
    DEPENDS ${common} ${diff} ${P2P_EXPORT_LIST_SCRIPT}
    COMMENT "Resolving the export list of ${target}"
    VERBATIM)
  add_custom_target(${target}_exports DEPENDS ${list_out} ${map_out})
  add_dependencies(${target} ${target}_exports)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map_out})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map_out})
  set_property(TARGET ${target} PROPERTY P2P_EXPORTS_LIST ${list_out})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(var COMMON DIFF LIST MAP)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "ExportList.cmake needs -D${var}=<file>")
    endif()
  endforeach()
  p2p_resolve_exports("${COMMON}" "${DIFF}" "${LIST}" "${MAP}")
endif()
