#pragma once
// DWARF call-frame information: the .eh_frame / .debug_frame records (CIEs and FDEs, with the
// GNU pointer encodings and LEB128), the call-frame program that turns them into the rules of
// one row, the expression machine those rules may use, and the frame reader that unwinds one
// frame with them. Every routine runs at crash time: fixed-size state on the stack, no heap, no
// locks; section bytes are read through the section's memory object, everything else through
// the checked task reads. Parsing is templated on the target's word: uint32_t for 32-bit
// targets, uint64_t for 64-bit ones; either reads 32- and 64-bit DWARF records.
#include <cstdint>

#include "crashcore/async.h"
#include "crashcore/frame_cursor.h"
#include "crashcore/image.h"
#include "crashcore/mobject.h"
#include "crashcore/thread_state.h"

namespace rccrash {
namespace RVZ {
namespace async {

// The pointer-encoding byte: low four bits the value format, bits 4-6 the application, bit 7
// indirect; 0xff omits the value.
enum DW_EH_PE : uint8_t {
    DW_EH_PE_absptr = 0x00,
    DW_EH_PE_uleb128 = 0x01,
    DW_EH_PE_udata2 = 0x02,
    DW_EH_PE_udata4 = 0x03,
    DW_EH_PE_udata8 = 0x04,
    DW_EH_PE_sleb128 = 0x09,
    DW_EH_PE_sdata2 = 0x0a,
    DW_EH_PE_sdata4 = 0x0b,
    DW_EH_PE_sdata8 = 0x0c,
    DW_EH_PE_pcrel = 0x10,
    DW_EH_PE_textrel = 0x20,
    DW_EH_PE_datarel = 0x30,
    DW_EH_PE_funcrel = 0x40,
    DW_EH_PE_aligned = 0x50,
    DW_EH_PE_indirect = 0x80,
    DW_EH_PE_omit = 0xff,
};

template <typename W>
class gnu_ehptr_reader {
  public:
    struct base {
        bool present = false;
        uint64_t value = 0;
    };
    explicit gnu_ehptr_reader(const rccrash_async_byteorder_t* byteorder) : byteorder_(byteorder) {}
    // The frame section's offset (of its first byte, in the section's own numbering) and its
    // virtual address, for aligned pointers.
    void set_frame_section(uint64_t base_offset, uint64_t vm_address) {
        frame_section_present_ = true;
        frame_section_offset_ = base_offset;
        frame_section_address_ = vm_address;
    }
    void set_text_base(uint64_t value) { text_ = {true, value}; }
    void set_data_base(uint64_t value) { data_ = {true, value}; }
    void set_func_base(uint64_t value) { func_ = {true, value}; }
    // Reads the pointer at base_address + offset. NONE; NOT_FOUND for the omit encoding;
    // NOT_SUPPORTED for an application or format this reader cannot use; INVALID_ARGUMENT for
    // bytes outside the object; or the task read's error for an indirect pointer.
    rccrash_error_t read(const rccrash_async_mobject_t* mobj, uint64_t base_address, int64_t offset,
                         uint8_t encoding, W* result, uint64_t* size) const;
    const rccrash_async_byteorder_t* byteorder() const { return byteorder_; }

  private:
    const rccrash_async_byteorder_t* byteorder_;
    bool frame_section_present_ = false;
    uint64_t frame_section_offset_ = 0;
    uint64_t frame_section_address_ = 0;
    base text_, data_, func_;
};

rccrash_error_t rccrash_async_dwarf_read_uleb128(const rccrash_async_mobject_t* mobj, uint64_t base_address,
                                                 int64_t offset, uint64_t* result, uint64_t* size);
rccrash_error_t rccrash_async_dwarf_read_sleb128(const rccrash_async_mobject_t* mobj, uint64_t base_address,
                                                 int64_t offset, int64_t* result, uint64_t* size);
// Reads a ULEB128 from the task (a page of it mapped for the read).
rccrash_error_t rccrash_async_dwarf_read_task_uleb128(rccrash_task_t task, uint64_t address, int64_t offset,
                                                      uint64_t* result, uint64_t* size);
// A 1-, 2-, 4- or 8-byte unsigned value; any other size or bytes outside the object: INVALID_ARGUMENT.
rccrash_error_t rccrash_async_dwarf_read_uintmax(const rccrash_async_mobject_t* mobj,
                                                 const rccrash_async_byteorder_t* byteorder, uint64_t base_address,
                                                 int64_t offset, uint8_t size, uint64_t* result);

typedef struct rccrash_async_dwarf_frame_reader {
    const rccrash_async_mobject_t* mobj;  // the section (borrowed)
    const rccrash_async_byteorder_t* byteorder;
    bool m64;
    bool debug_frame;  // .debug_frame rather than .eh_frame
} rccrash_async_dwarf_frame_reader_t;

// Offsets are relative to the section start.
typedef struct rccrash_async_dwarf_fde_info {
    uint64_t fde_offset;  // first byte after the length field(s)
    uint64_t fde_length;
    uint64_t cie_offset;
    uint64_t pc_start;
    uint64_t pc_end;  // exclusive
    uint64_t instructions_offset;
    uint64_t instructions_length;
} rccrash_async_dwarf_fde_info_t;

typedef struct rccrash_async_dwarf_cie_info {
    uint64_t cie_offset;
    uint64_t cie_length;
    uint64_t cie_id;
    uint8_t version;
    uint8_t address_size;
    uint8_t segment_size;
    uint64_t code_alignment_factor;
    int64_t data_alignment_factor;
    uint64_t return_address_register;
    struct {
        bool has_eh_augmentation;
        bool has_lsda_encoding;
        uint8_t lsda_encoding;
        bool has_personality_address;
        uint64_t personality_address;
        bool has_pointer_encoding;
        uint8_t pointer_encoding;
        bool signal_frame;
    } eh_augmentation;
    uint64_t initial_instructions_offset;
    uint64_t initial_instructions_length;
} rccrash_async_dwarf_cie_info_t;

rccrash_error_t rccrash_async_dwarf_frame_reader_init(rccrash_async_dwarf_frame_reader_t* reader,
                                                      const rccrash_async_mobject_t* mobj,
                                                      const rccrash_async_byteorder_t* byteorder, bool m64,
                                                      bool debug_frame);
// The FDE covering pc by a walk of the section from start_offset: NONE; NOT_FOUND (none, or a
// terminator reached); INVALID_ARGUMENT (malformed); NOT_SUPPORTED (an unsupported CIE).
rccrash_error_t rccrash_async_dwarf_frame_reader_find_fde(const rccrash_async_dwarf_frame_reader_t* reader,
                                                          uint64_t start_offset, uint64_t pc,
                                                          rccrash_async_dwarf_fde_info_t* fde_info);
// The same through an .eh_frame_hdr search table (binary search). NOT_SUPPORTED when the table is
// absent or in an encoding this reader does not search (the caller then walks the section).
rccrash_error_t rccrash_async_dwarf_frame_reader_find_fde_indexed(const rccrash_async_dwarf_frame_reader_t* reader,
                                                                  const rccrash_async_mobject_t* hdr, uint64_t pc,
                                                                  rccrash_async_dwarf_fde_info_t* fde_info);

template <typename W>
rccrash_error_t rccrash_async_dwarf_fde_info_init(rccrash_async_dwarf_fde_info_t* info,
                                                  const rccrash_async_mobject_t* mobj,
                                                  const rccrash_async_byteorder_t* byteorder, uint64_t fde_address,
                                                  bool debug_frame);
inline void rccrash_async_dwarf_fde_info_free(rccrash_async_dwarf_fde_info_t*) {}
template <typename W>
rccrash_error_t rccrash_async_dwarf_cie_info_init(rccrash_async_dwarf_cie_info_t* info,
                                                  const rccrash_async_mobject_t* mobj,
                                                  const rccrash_async_byteorder_t* byteorder,
                                                  const gnu_ehptr_reader<W>* ptr_reader, uint64_t cie_address);
inline void rccrash_async_dwarf_cie_info_free(rccrash_async_dwarf_cie_info_t*) {}

typedef enum {
    RCCRASH_DWARF_CFA_REG_RULE_OFFSET = 0,          // saved at CFA + value
    RCCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET = 1,      // is CFA + value
    RCCRASH_DWARF_CFA_REG_RULE_REGISTER = 2,        // is the current value of DWARF register `value`
    RCCRASH_DWARF_CFA_REG_RULE_EXPRESSION = 3,      // saved at the address the expression at `value` gives
    RCCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION = 4,  // is the value that expression gives
    RCCRASH_DWARF_CFA_REG_RULE_SAME_VALUE = 5,      // is unchanged
} rccrash_dwarf_cfa_reg_rule_t;

enum : uint32_t {
    RCCRASH_DWARF_CFA_RULE_UNDEFINED = 0,
    RCCRASH_DWARF_CFA_RULE_EXPRESSION = 1,
    RCCRASH_DWARF_CFA_RULE_REGISTER_OFFSET = 2,         // register + unsigned offset
    RCCRASH_DWARF_CFA_RULE_REGISTER_SIGNED_OFFSET = 3,  // register + signed offset
};

// The rules of one row, with the stack of remembered rows. Fixed capacity: 6 states, 100 rules
// shared by them, 14 hash buckets per state.
template <typename W, typename SW>
class dwarf_cfa_state {
  public:
    enum : uint8_t { kStates = 6, kRules = 100, kBuckets = 14, kEmpty = 255 };
    struct cfa_rule_t {
        uint32_t kind;
        uint32_t reg;
        W offset;
        uint64_t expression_address;
        uint64_t expression_length;
    };

    dwarf_cfa_state();
    bool set_register(uint32_t dwarf_reg, rccrash_dwarf_cfa_reg_rule_t kind, W value);
    bool get_register_rule(uint32_t dwarf_reg, rccrash_dwarf_cfa_reg_rule_t* kind, W* value) const;
    void remove_register(uint32_t dwarf_reg);
    void set_cfa_register(uint32_t dwarf_reg, W offset);
    void set_cfa_register_signed(uint32_t dwarf_reg, SW offset);
    void set_cfa_expression(uint64_t address, uint64_t length);
    const cfa_rule_t& get_cfa_rule() const { return cfa_[current_]; }
    uint8_t rule_count() const { return count_[current_]; }
    bool push_state();
    bool pop_state();

    rccrash_error_t eval_program(const rccrash_async_mobject_t* mobj, W pc, W initial_location,
                                 const rccrash_async_dwarf_cie_info_t* cie, const gnu_ehptr_reader<W>* ptr_reader,
                                 const rccrash_async_byteorder_t* byteorder, uint64_t base_address, int64_t offset,
                                 uint64_t length);
    rccrash_error_t apply_state(rccrash_task_t task, const rccrash_async_dwarf_cie_info_t* cie,
                                const rccrash_async_thread_state_t* current,
                                const rccrash_async_byteorder_t* byteorder, rccrash_async_thread_state_t* next);

  private:
    template <typename, typename>
    friend class dwarf_cfa_state_iterator;
    struct entry_t {
        W value;
        uint32_t reg;
        rccrash_dwarf_cfa_reg_rule_t kind;
        uint8_t next;
    };
    cfa_rule_t cfa_[kStates];
    uint8_t count_[kStates];
    uint8_t buckets_[kStates][kBuckets];
    uint8_t current_;
    uint8_t free_;
    entry_t pool_[kRules];
};

template <typename W, typename SW>
class dwarf_cfa_state_iterator {
  public:
    explicit dwarf_cfa_state_iterator(const dwarf_cfa_state<W, SW>* state) : state_(state) {}
    bool next(uint32_t* dwarf_reg, rccrash_dwarf_cfa_reg_rule_t* kind, W* value);

  private:
    const dwarf_cfa_state<W, SW>* state_;
    uint8_t bucket_ = 0;
    uint8_t entry_ = dwarf_cfa_state<W, SW>::kEmpty;
    bool started_ = false;
};

// Evaluates the expression at [base + offset, + length) with the given initial stack.
template <typename W>
rccrash_error_t rccrash_async_dwarf_expression_eval(const rccrash_async_mobject_t* mobj, rccrash_task_t task,
                                                    const rccrash_async_thread_state_t* thread_state,
                                                    const rccrash_async_byteorder_t* byteorder,
                                                    uint64_t base_address, int64_t offset, uint64_t length,
                                                    const W* initial_stack, uint32_t initial_count, W* result);

}  // namespace async
}  // namespace RVZ
}  // namespace rccrash

// The DWARF frame reader of the frame cursor.
rccrash_frame_status_t rccrash_frame_read_dwarf(rccrash_task_t task, rccrash_async_image_list_t* image_list,
                                                const rccrash_async_thread_state_t* current,
                                                const rccrash_async_thread_state_t* previous,
                                                rccrash_async_thread_state_t* next);

// Maps an ELF image's .eh_frame_hdr (its PT_GNU_EH_FRAME segment); false when it has none.
bool rccrash_async_dwarf_map_eh_frame_hdr(const rccrash_async_image_t* image, rccrash_task_t task,
                                          rccrash_async_mobject_t* mobj);

// Unwinds `current` with the FDE at fde_offset in the image's __TEXT,__eh_frame (the record a
// compact unwind entry in DWARF mode names), `pc` being the address the frame is looked up by:
// OK; NO_INFO when there is no such section or FDE, or the FDE does not cover pc; END when its
// rules cannot be applied.
rccrash_frame_status_t rccrash_async_dwarf_read_fde_at(rccrash_task_t task, const rccrash_async_image_t* image,
                                                       uint64_t fde_offset, uint64_t pc,
                                                       const rccrash_async_thread_state_t* current,
                                                       rccrash_async_thread_state_t* next);
