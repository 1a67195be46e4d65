// Linked against the whole of one layer and only the layers below it: any call
// that reaches up into a later layer is left undefined and fails this link.
int main() { return 0; }
