# q9_embed(<output.cc> <namespace> <function> <base_dir> [files...])
#
# Generates a C++ file that defines
#   std::span<const std::pair<std::string_view, std::string_view>> <namespace>::<function>();
# listing each file by its path relative to base_dir and its bytes. The bytes are pulled in by the
# assembler (.incbin), so even multi-megabyte files cost nothing at compile time and live in
# read-only data. The generated source carries each file's SHA-256, so a changed file changes the
# source and no compiler cache can hand back a stale object.
set(Q9_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake)

function(q9_embed output namespace function base_dir)
  set(files ${ARGN})
  set(list_file ${output}.files)
  string(REPLACE ";" "\n" file_lines "${files}")
  file(GENERATE OUTPUT ${list_file} CONTENT "${file_lines}\n")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -DBASE_DIR=${base_dir} -DLIST_FILE=${list_file} -P ${Q9_EMBED_SCRIPT}
    DEPENDS ${files} ${Q9_EMBED_SCRIPT} ${list_file}
    COMMENT "Embedding ${function}"
    VERBATIM)
endfunction()
