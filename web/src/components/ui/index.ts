export { cn } from "./cn";
export { Button, buttonVariants, type ButtonProps } from "./button";
export {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogOverlay,
  DialogPortal,
  DialogTitle,
  DialogTrigger,
  DIALOG_OPEN_ATTRIBUTE,
  type DialogContentProps,
} from "./dialog";
export { ConfirmDialog, type ConfirmDialogProps, type ConfirmRequest } from "./confirm-dialog";
export { OutputLog, type OutputLogProps } from "./output-log";
export { ErrorAlert, NoticeAlert, type ErrorAlertProps, type NoticeAlertProps } from "./alert";
export { Input } from "./input";
export { Textarea, type TextareaProps } from "./textarea";
export { Label } from "./label";
export { Checkbox } from "./checkbox";
export { Switch } from "./switch";
export { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "./tooltip";
export { Collapsible, CollapsibleContent, CollapsibleTrigger } from "./collapsible";
export {
  Select,
  SelectContent,
  SelectItem,
  SelectScrollDownButton,
  SelectScrollUpButton,
  SelectTrigger,
  SelectValue,
  type SelectTriggerProps,
} from "./select";
export {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
  type DropdownMenuItemProps,
} from "./dropdown-menu";
export {
  ContextMenu,
  ContextMenuContent,
  ContextMenuGroup,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  type ContextMenuContentProps,
  type ContextMenuItemProps,
} from "./context-menu";
export { SCROLL_FADE_MAX, scrollFadeMask, useScrollFadeMask } from "./use-scroll-fade-mask";
