# TEMPORARY: the upward includes that are still being taken out.
target_link_libraries(linkpatch_base PRIVATE linkpatch_platform)
target_link_libraries(linkpatch_patch PRIVATE linkpatch_install linkpatch_cli)
target_link_libraries(linkpatch_install PUBLIC linkpatch_cli)
target_link_libraries(linkpatch_io PUBLIC linkpatch_cli)
