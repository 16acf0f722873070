# One target per module, each with an include root of its own.
#
# A module's headers are included as "folder/header.h" (base/coding.h,
# journal/apply.h). The source root itself is on no target's include
# path: each module target exports a root of its own in the build tree,
# ${CMAKE_BINARY_DIR}/include/<target>/, holding only a link to the module's
# folder (or to the headers named), so a source sees the headers of the
# modules its target links and no others. Which module may link which is the
# table in README.md ("Layout"); scripts/include_check.sh checks the #include
# lines against it, as links alone can't stop a use that is reached through
# another module.

# linkpatch_module(TARGET FOLDER [HEADERS header...])
#
# Gives TARGET the include root of FOLDER (relative to the source root): the
# whole folder, or with HEADERS only the headers named (a folder shared by two
# targets, such as patch/ with its reader and its builder).
function(linkpatch_module target folder)
  cmake_parse_arguments(PARSE_ARGV 2 module "" "" "HEADERS")
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(source ${PROJECT_SOURCE_DIR}/${folder})
  if(module_HEADERS)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS module_HEADERS)
      linkpatch_module_link(${source}/${header} ${root}/${folder}/${header})
    endforeach()
  else()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    linkpatch_module_link(${source} ${root}/${folder})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type MATCHES "LIBRARY$")
    target_include_directories(${target} PUBLIC ${root})
  else()
    target_include_directories(${target} PRIVATE ${root})
  endif()
endfunction()

# A symbolic link at link to target, made again when it points elsewhere
# (a moved source tree).
function(linkpatch_module_link target link)
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(current STREQUAL target)
      return()
    endif()
    file(REMOVE ${link})
  endif()
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()
