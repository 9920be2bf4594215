// Import and export of the suite's configuration through the configuration
// tool, run on a pseudo-terminal so that it can ask for the file's password.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define XMLCONF_TOOL_PATH "/Library/Application Support/Quorvane/Halvicorder/bin/hxconfig"
#define XMLCONF_RESULT_SIZE 256

// Import modes.
#define XMLCONF_MODE_MERGE 0
#define XMLCONF_MODE_REPLACE 1  // adds "-r"

int xmlconf_import_to(const char* extra, const char* file, const char* sections, const char* password,
                      char* result, int mode, int network);
int xmlconf_import(const char* file, const char* sections, const char* password, char* result, int mode,
                   int network);
int xmlconf_export(const char* file, const char* sections, const char* password, char* result);

#ifdef __cplusplus
}

#include <string_view>

// What one chunk of the tool's output means in the dialogue.
enum class xmlconf_chunk {
    other,
    password_prompt,   // exactly "password: "
    import_error,      // contains "Error importing"
    file_missing,      // contains "File does not exist"
    start_error,       // contains "Error starting import/export tool."
};
xmlconf_chunk xmlconf_classify(std::string_view chunk);
#endif
