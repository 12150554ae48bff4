import type { ReactNode } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { motion } from "framer-motion";
import { X } from "lucide-react";

export interface ModalFrameProps {
  title: string;
  onClose: () => void;
  children?: ReactNode;
  wide?: boolean;
  xwide?: boolean;
}

const EASE_OUT: [number, number, number, number] = [0.22, 1, 0.36, 1];

// Always open while mounted. The dialog keeps focus inside, shuts the rest of the page off and
// closes on Escape, on its close button and on a primary press on the veil (a secondary press
// or Ctrl with the primary button leaves it open).
export function ModalFrame({ title, onClose, children, wide, xwide }: ModalFrameProps) {
  const size = xwide ? " xwide" : wide ? " wide" : "";
  return (
    <Dialog.Root open onOpenChange={(open) => { if (!open) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay asChild>
          <motion.div className="modal-veil" initial={{ opacity: 0 }} animate={{ opacity: 1 }}
            transition={{ duration: 0.18 }} />
        </Dialog.Overlay>
        <div className="modal-center">
          <Dialog.Content asChild aria-describedby={undefined}>
            <motion.div className={`modal${size}`} initial={{ opacity: 0, scale: 0.96, y: 12 }}
              animate={{ opacity: 1, scale: 1, y: 0 }} transition={{ duration: 0.2, ease: EASE_OUT }}>
              <div className="modal-head">
                <Dialog.Title className="modal-title">{title}</Dialog.Title>
                <Dialog.Close className="icon-btn modal-close" aria-label="Закрыть">
                  <X size={12} strokeWidth={1.4} />
                </Dialog.Close>
              </div>
              <div className="modal-body">{children}</div>
            </motion.div>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
