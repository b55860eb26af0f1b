/* The Objective-C runtime's empty method cache, which class metadata points at. */
void *_objc_empty_cache = 0;
