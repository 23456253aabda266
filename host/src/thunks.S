# Compiler glue that modules call: the entry hook, the return thunk and the
# indirect-branch thunks. The loader patches most call sites away; these
# stay correct for any site it leaves.
	.text
	.globl hsvc___fentry__
	.type hsvc___fentry__, @function
hsvc___fentry__:
	ret
	.size hsvc___fentry__, . - hsvc___fentry__

	.globl hsvc___x86_return_thunk
	.type hsvc___x86_return_thunk, @function
hsvc___x86_return_thunk:
	ret
	int3
	.size hsvc___x86_return_thunk, . - hsvc___x86_return_thunk

	.globl hsvc___x86_indirect_thunk_rax
	.type hsvc___x86_indirect_thunk_rax, @function
hsvc___x86_indirect_thunk_rax:
	jmp *%rax
	.size hsvc___x86_indirect_thunk_rax, . - hsvc___x86_indirect_thunk_rax

	.globl hsvc___x86_indirect_thunk_r8
	.type hsvc___x86_indirect_thunk_r8, @function
hsvc___x86_indirect_thunk_r8:
	jmp *%r8
	.size hsvc___x86_indirect_thunk_r8, . - hsvc___x86_indirect_thunk_r8

# The reschedule static call's trampoline: a jump to its current target.
	.globl hsvc___SCT__cond_resched
	.type hsvc___SCT__cond_resched, @function
hsvc___SCT__cond_resched:
	jmp kovra_cond_resched_impl
	.size hsvc___SCT__cond_resched, . - hsvc___SCT__cond_resched

	.section .note.GNU-stack,"",@progbits
