/* A small library the image-list tests load and unload at run time. */
int crash_plugin_answer(int x) { return x * 6 + 42; }
