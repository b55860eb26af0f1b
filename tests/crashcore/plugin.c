/* A small library the image-list tests load and unload at run time. */
int crash_plugin_answer(int x) { return x * 6 + 42; }
/* Named only in the file's .symtab: its address is handed out instead. */
static int crash_plugin_local(int x) { return x * 7 + 1; }
int (*crash_plugin_local_answer(void))(int) { return crash_plugin_local; }
