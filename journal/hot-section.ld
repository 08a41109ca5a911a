/* The hot functions of libjournal (the record appends) in one section that starts on a page:
   an append is short work between two write system calls, each of which may empty the
   processor's translation caches, so every page of code it runs costs a page walk. Placed
   before .text, so that both lld and the GNU linker give it these sections first. */
SECTIONS {
  .text.hot : ALIGN(4096) { *(.text.hot .text.hot.*) }
} INSERT BEFORE .text;
